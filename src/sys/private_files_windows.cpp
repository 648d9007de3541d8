// Owner-only files on Windows: the owner-only DACL in place of 0700 / 0600, MoveFileExW with
// write-through in place of rename and fsync.
#include <windows.h>

#include <atomic>
#include <string>

#include "sys/private_files.h"
#include "sys/win_security.h"
#include "sys/win_text.h"

namespace quon::store {
namespace fs = std::filesystem;
using platform::last_win32_error;
using platform::OwnerOnlySecurity;
using platform::UniqueHandle;
using platform::win32_error;

namespace {

// Shared by the whole process, so two threads saving at the same moment draw different numbers for
// their temporary names.
std::atomic<unsigned> g_temp_serial{0};

// WriteFile takes a 32-bit length and reports how much it took, so the data goes out in pieces of
// at most 1 GiB, each advancing by the count written: 2.5 GiB starts as 1, 1 and 0.5. Empty data
// succeeds without a write.
AppResult<void> write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(data.size() > (1u << 30) ? (1u << 30) : data.size());
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return fail(last_win32_error());
    data.remove_prefix(n);
  }
  return {};
}

// The temporary file goes unless it was moved into place.
class TempPath {
 public:
  explicit TempPath(std::wstring path) : path_(std::move(path)) {}
  ~TempPath() {
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  const std::wstring& path() const { return path_; }
  // An empty path is the mark for nothing left to delete.
  void keep() { path_.clear(); }

 private:
  std::wstring path_;
};

}  // namespace

AppResult<void> ensure_private_dir(const fs::path& dir) {
  auto sec = OwnerOnlySecurity::make(true);
  if (!sec) return fail(std::move(sec.error()));
  // The descriptor is applied at creation, so the folder never exists with wider access.
  // CreateDirectoryW makes one level only; missing parents are made below with default access, and
  // then this call is repeated.
  BOOL ok = ::CreateDirectoryW(dir.wstring().c_str(), sec->attributes());
  if (!ok && ::GetLastError() == ERROR_PATH_NOT_FOUND && dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(win32_error(static_cast<DWORD>(ec.value())));
    ok = ::CreateDirectoryW(dir.wstring().c_str(), sec->attributes());
  }
  if (ok) return {};
  const DWORD err = ::GetLastError();
  if (err != ERROR_ALREADY_EXISTS) return fail(win32_error(err));
  // ERROR_ALREADY_EXISTS is also the answer when a plain file has that name, so the attributes
  // decide.
  const DWORD attrs = ::GetFileAttributesW(dir.wstring().c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return fail(last_win32_error());
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return fail(win32_error(ERROR_DIRECTORY));
  // Best effort, as for files: a folder someone else owns stays usable.
  auto owner_only = platform::is_owner_only(dir);
  // A check that failed counts as not owner-only, so narrowing is still tried.
  if (!owner_only || !*owner_only) (void)platform::restrict_to_owner(dir, true);
  return {};
}

AppResult<void> write_private_file(const fs::path& path, std::string_view content) {
  // A bare file name has no parent and means the current folder. Staying in the target's folder
  // keeps the move on one volume, as MoveFileExW is not allowed to copy here.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto sec = OwnerOnlySecurity::make(false);
  if (!sec) return fail(std::move(sec.error()));
  // For keys.db in process 4120, with serial 0 and tick count 98765, the name becomes
  // .keys.db.tmp-4120-0-98765.
  const std::wstring base = (dir / (L"." + path.filename().wstring() + L".tmp-")).wstring() +
                            std::to_wstring(::GetCurrentProcessId()) + L"-";
  UniqueHandle file;
  std::wstring tmp_name;
  // CREATE_NEW never takes over a file that is already there; another name is tried instead.
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    tmp_name = base + std::to_wstring(g_temp_serial.fetch_add(1)) + L"-" +
               std::to_wstring(::GetTickCount64());
    file = UniqueHandle(::CreateFileW(tmp_name.c_str(), GENERIC_WRITE, 0, sec->attributes(),
                                      CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    // Only a name collision is worth another try; any other error would come back under every
    // name.
    if (!file.valid() && ::GetLastError() != ERROR_FILE_EXISTS) return fail(last_win32_error());
  }
  if (!file.valid()) return fail(last_win32_error());
  TempPath tmp(tmp_name);
  QUON_TRY(write_all(file.get(), content));
  // The content must be on disk before the rename, or a crash could leave the final name on
  // incomplete data.
  if (!::FlushFileBuffers(file.get())) return fail(last_win32_error());
  // The handle was opened without sharing, so the move would fail while it is open.
  file.reset();
  if (!::MoveFileExW(tmp.path().c_str(), path.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(last_win32_error());
  }
  tmp.keep();
  return {};
}

AppResult<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  UniqueHandle file(::CreateFileW(path.wstring().c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD err = ::GetLastError();
    // A missing parent folder counts as a missing file too. An existing empty file gives an empty
    // string, not nullopt.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return std::optional<std::string>();
    }
    return fail(win32_error(err));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return fail(last_win32_error());
    // A successful read of zero bytes is the end of the file.
    if (n == 0) break;
    out.append(buf, n);
  }
  return std::optional<std::string>(std::move(out));
}

void narrow_to_owner(const fs::path& path) {
  auto owner_only = platform::is_owner_only(path);
  if (owner_only && *owner_only) return;
  (void)platform::restrict_to_owner(path, false);
}

}  // namespace quon::store
