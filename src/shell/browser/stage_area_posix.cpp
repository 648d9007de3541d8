/*
 * Makes a locked folder for each launch under the staging parent, and measures the disk space left
 * for it. Opening first sweeps out sibling folders whose flock can be taken, then creates, locks
 * and hands over a new one. The lock lives as long as the area, so other launches' sweeps pass
 * over it.
 */
#include "shell/browser/stage_area.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/file_handles.h"
#include "events/app_error.h"
#include "sys/private_files.h"

namespace quon {
namespace fs = std::filesystem;

fs::path staging_parent(const fs::path& data_folder) {
  return data_folder / "staging";
}

// Held (flock) until the folder is removed; the destructor removes the folder first.
struct StageArea::Lock {
  UniqueFd fd;
};

StageArea::StageArea(std::string root, std::unique_ptr<Lock> lock,
                     std::optional<std::uint64_t> free_cap)
    : root_(std::move(root)), lock_(std::move(lock)), free_cap_(free_cap) {}

namespace {

UniqueFd open_dir(const fs::path& p) {
  return UniqueFd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Folders of launches that are gone: nobody holds their lock.
void remove_stale(const fs::path& parent) {
  std::error_code ec;
  std::vector<fs::path> stale;
  for (const auto& entry : fs::directory_iterator(parent, ec)) {
    if (!entry.is_directory(ec) || entry.is_symlink(ec)) continue;
    UniqueFd fd = open_dir(entry.path());
    // LOCK_NB makes a running launch's folder fail at once instead of blocking startup until that
    // launch exits.
    if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) stale.push_back(entry.path());
  }
  for (const auto& p : stale) fs::remove_all(p, ec);
}

}  // namespace

Result<std::unique_ptr<StageArea>, std::string> StageArea::open(
    const fs::path& data_folder, std::optional<std::uint64_t> free_cap) {
  const fs::path parent = staging_parent(data_folder);
  if (auto made = store::ensure_private_dir(parent); !made.ok()) {
    return fail("cannot make the staging folder " + parent.string() + ": " +
                made.error().display());
  }
  remove_stale(parent);
  std::string tmpl = (parent / "launch-XXXXXX").string();
  // mkdtemp replaces the X's in place, so from here on tmpl names the real folder.
  if (!::mkdtemp(tmpl.data())) {
    return fail("cannot make a staging folder in " + parent.string() + ": " +
                AppError::os(errno).display());
  }
  UniqueFd lock = open_dir(tmpl);
  if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return fail("cannot lock the staging folder " + tmpl);
  }
  ::fchmod(lock.get(), 0700);
  return std::unique_ptr<StageArea>(
      new StageArea(tmpl, std::make_unique<Lock>(Lock{std::move(lock)}), free_cap));
}

// Members are destroyed after this body, so the lock is still held during the removal.
StageArea::~StageArea() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::uint64_t StageArea::free_bytes() const {
  struct statvfs st {};
  // Zero free space makes largest_file return 0, so reserve refuses any upload with bytes in it.
  if (::statvfs(root_.c_str(), &st) != 0) return 0;
  const std::uint64_t available = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  // With 4,096,000,000 available and a cap of 2,000,000,000, this gives 2,000,000,000;
  // largest_file then leaves 926,258,176 if nothing is reserved.
  return free_cap_ ? std::min(available, *free_cap_) : available;
}

}  // namespace quon
