// Backup files on Windows: written beside the target and swapped in, so that a failed write
// never leaves half a backup under the chosen name.
#include <windows.h>

#include <random>

#include "host_files/backup_file.h"
#include "sys/local_files.h"
#include "sys/win_text.h"

namespace quon {
namespace {

std::string last_error_text() {
  return platform::last_win32_error().text();
}

Result<void, std::string> write_all(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) return fail(last_error_text());
    data.remove_prefix(written);
  }
  return {};
}

// The plain form: truncate and write in place, where no file can be put beside the target.
Result<void, std::string> write_in_place(const std::wstring& path, std::string_view content) {
  platform::UniqueHandle h(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return fail(last_error_text());
  QUON_TRY(write_all(h.get(), content));
  if (!::FlushFileBuffers(h.get())) return fail(last_error_text());
  return {};
}

}  // namespace

Result<void, std::string> save_backup_file(const std::string& path, std::string_view content) {
  const std::filesystem::path target = fs_path(path);
  const DWORD attrs = ::GetFileAttributesW(target.c_str());
  const bool exists = attrs != INVALID_FILE_ATTRIBUTES;
  // A folder is not replaced by renaming; the system says what goes wrong.
  if (exists && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return write_in_place(target.native(), content);

  const std::filesystem::path folder =
      target.has_parent_path() ? target.parent_path() : std::filesystem::path(L".");
  std::random_device random;
  platform::UniqueHandle h;
  std::filesystem::path temp;
  for (int attempt = 0; attempt < 100 && !h.valid(); ++attempt) {
    temp = folder / (L".quon-backup-" + std::to_wstring(random()));
    h = platform::UniqueHandle(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                             FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid() && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (!h.valid()) {
    // A file the user may write in a folder they may not: keep the plain form working there.
    if (exists && ::GetLastError() == ERROR_ACCESS_DENIED)
      return write_in_place(target.native(), content);
    return fail(last_error_text());
  }
  auto written = write_all(h.get(), content);
  if (written.ok() && !::FlushFileBuffers(h.get())) written = fail(last_error_text());
  h.reset();
  if (!written.ok()) {
    ::DeleteFileW(temp.c_str());
    return written;
  }
  // ReplaceFileW keeps the old file's access list and attributes, the Windows form of keeping
  // its permissions and owner.
  const BOOL swapped = exists ? ::ReplaceFileW(target.c_str(), temp.c_str(), nullptr,
                                               REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
                              : ::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
  if (!swapped) {
    const std::string why = last_error_text();
    ::DeleteFileW(temp.c_str());
    return fail(why);
  }
  return {};
}

}  // namespace quon
