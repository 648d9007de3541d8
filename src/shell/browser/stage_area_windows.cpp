// The staging area on Windows. A launch's lock is a file inside its folder, opened without
// sharing and kept open: nobody else can open it while the launch runs, and the system closes it
// when the process ends however it ends. Folders are owner-only through their access list, which
// what is made inside them inherits.
#include <windows.h>

#include <algorithm>
#include <vector>

#include "shell/browser/stage_area.h"
#include "sys/local_files.h"
#include "sys/private_files.h"
#include "sys/win_text.h"

namespace quon {
namespace fs = std::filesystem;
using platform::UniqueHandle;

fs::path staging_parent(const fs::path& data_folder) {
  return data_folder / "staging";
}

struct StageArea::Lock {
  UniqueHandle file;
};

StageArea::StageArea(std::string root, std::unique_ptr<Lock> lock,
                     std::optional<std::uint64_t> free_cap)
    : root_(std::move(root)), lock_(std::move(lock)), free_cap_(free_cap) {}

namespace {

// Its name cannot be a batch's: those are letters, digits and dashes.
constexpr wchar_t kLockName[] = L".lock";

// Opens (creating it if need be) a folder's lock file for this process alone; fails with a
// sharing violation while another launch holds it.
UniqueHandle take_lock(const fs::path& folder, DWORD disposition) {
  const fs::path file = folder / kLockName;
  return UniqueHandle(::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    disposition, FILE_ATTRIBUTE_HIDDEN, nullptr));
}

// Folders of launches that are gone: their lock file can be opened, or there is none (a launch
// that ended between making its folder and locking it).
void remove_stale(const fs::path& parent) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    UniqueHandle lock = take_lock(entry.path(), OPEN_EXISTING);
    if (lock.valid() || ::GetLastError() == ERROR_FILE_NOT_FOUND) stale.push_back(entry.path());
  }
  for (const auto& p : stale) fs::remove_all(p, ec);
}

}  // namespace

Result<std::unique_ptr<StageArea>, std::string> StageArea::open(
    const fs::path& data_folder, std::optional<std::uint64_t> free_cap) {
  const fs::path parent = staging_parent(data_folder);
  if (auto made = store::ensure_private_dir(parent); !made.ok()) {
    return fail("cannot make the staging folder " + path_text(parent) + ": " +
                made.error().display());
  }
  remove_stale(parent);
  auto folder = make_private_temp_dir(parent.lexically_normal(), "launch-");
  if (!folder.ok()) {
    return fail("cannot make a staging folder in " + path_text(parent) + ": " +
                folder.error().display());
  }
  UniqueHandle lock = take_lock(folder.value(), CREATE_NEW);
  if (!lock.valid()) {
    std::error_code ec;
    fs::remove_all(folder.value(), ec);
    return fail("cannot lock the staging folder " + path_text(folder.value()));
  }
  return std::unique_ptr<StageArea>(new StageArea(
      path_text(folder.value()), std::make_unique<Lock>(Lock{std::move(lock)}), free_cap));
}

StageArea::~StageArea() {
  // An open file cannot be removed here: the lock goes first. Another launch that finds the
  // folder unlocked meanwhile only removes it sooner.
  lock_.reset();
  std::error_code ec;
  fs::remove_all(fs_path(root_), ec);
}

std::uint64_t StageArea::free_bytes() const {
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(fs_path(root_).c_str(), &available, nullptr, nullptr)) return 0;
  const std::uint64_t bytes = available.QuadPart;
  return free_cap_ ? std::min(bytes, *free_cap_) : bytes;
}

}  // namespace quon
