/*
 * Looks up one path and lists one folder through the wide Win32 calls, turning UTF-8 into UTF-16
 * on the way in and found names back on the way out.
 */
#include <memory>

#include "host_files/local_walk.h"
#include "sys/win_text.h"

namespace quon {
namespace {

// A search handle must be closed with FindClose, not CloseHandle, so it has an owner of its own.
struct FindCloser {
  void operator()(HANDLE h) const { ::FindClose(h); }
};
using FindPtr = std::unique_ptr<void, FindCloser>;

}  // namespace

Result<LocalNode, std::string> look_at_local(const std::string& path) {
  // Opened for its attributes only, sharing everything: nobody else is kept from the file.
  // Backup semantics let a folder be opened too; links are followed.
  platform::UniqueHandle h(::CreateFileW(platform::to_wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                         nullptr));
  if (!h.valid()) return fail(platform::last_win32_error().text());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info)) {
    return fail(platform::last_win32_error().text());
  }
  LocalNode n;
  n.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // An index is unique only within its volume, so the serial number goes with it. The index comes
  // in two 32-bit halves: high 1 and low 2 give 0x100000002.
  n.id = {info.dwVolumeSerialNumber,
          (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return n;
}

Result<std::vector<std::string>, std::string> local_names_in(const std::string& folder) {
  std::wstring pattern = platform::to_wide(folder);
  // "C:\a" becomes "C:\a\*", while "C:\" gains only the star.
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW found{};
  FindPtr find(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                  nullptr, 0));
  std::vector<std::string> names;
  if (find.get() == INVALID_HANDLE_VALUE) {
    // The invalid handle is not null, so the owner would pass it to FindClose; it is let go first.
    find.release();
    // A drive's root has no "." entry: nothing found there is an empty folder.
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return names;
    return fail(platform::last_win32_error().text());
  }
  do {
    const std::wstring_view name(found.cFileName);
    // `continue` in a do-while still evaluates the condition, so a skipped entry moves on to the
    // next one.
    if (name == L"." || name == L"..") continue;
    names.push_back(platform::to_utf8(name));
  } while (::FindNextFileW(find.get(), &found));
  if (::GetLastError() != ERROR_NO_MORE_FILES) return fail(platform::last_win32_error().text());
  return names;
}

}  // namespace quon
