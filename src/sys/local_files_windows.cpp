/*
 * Converts UTF-8 paths to UTF-16 and calls the wide C runtime or Win32 function for them. The C
 * runtime wrappers report through errno, while the functions returning an AppResult turn the Win32
 * last error into an AppError, which has to happen before another call replaces it.
 */
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <random>

#include "sys/local_files.h"
#include "sys/win_security.h"
#include "sys/win_text.h"

namespace quon {

std::filesystem::path fs_path(std::string_view utf8) {
  return std::filesystem::path(platform::to_wide(utf8));
}

std::string path_text(const std::filesystem::path& p) {
  return platform::to_utf8(p.native());
}

// Owner write (0200) is the one bit tested: 0600 creates a writable file, 0400 a read-only one.
int open_local_file(const std::string& utf8, int flags, int mode) {
  // The C runtime knows only "read-only" among the mode bits; the folder's access list decides
  // the rest.
  const int pmode = _S_IREAD | ((mode & 0200) ? _S_IWRITE : 0);
  return ::_wopen(platform::to_wide(utf8).c_str(), flags | _O_BINARY | _O_NOINHERIT, pmode);
}

// The extra mode letter is appended to what the caller gave, so "rb" becomes "rbN".
std::FILE* open_local_stream(const std::string& utf8, const char* mode) {
  // Not inherited by a child, as everything this program opens.
  return ::_wfopen(platform::to_wide(utf8).c_str(), (platform::to_wide(mode) + L"N").c_str());
}

void remove_local_file(const std::string& utf8) noexcept {
  ::DeleteFileW(platform::to_wide(utf8).c_str());
}

int make_local_dir(const std::string& utf8, int /*mode*/) {
  return ::_wmkdir(platform::to_wide(utf8).c_str());
}

AppResult<LocalFileStatus> stat_local_file(const std::string& utf8) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(platform::to_wide(utf8).c_str(), GetFileExInfoStandard, &data))
    return fail(platform::last_win32_error());
  const bool dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The high half is widened before the shift, since a 32-bit value cannot be shifted by 32. High
  // 1 and low 5 give 4294967301.
  const std::uint64_t size =
      (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return LocalFileStatus{!dir, dir, dir ? 0 : size};
}

AppResult<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& parent,
                                                       std::string_view prefix) {
  // The security attributes go into the creating call itself, so the folder never exists with
  // other rights, even briefly.
  auto sec = platform::OwnerOnlySecurity::make(true);
  if (!sec) return fail(std::move(sec.error()));
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;  // the system's random source (rand_s)
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name(prefix);
    // sizeof counts the closing NUL, so one is subtracted to pick among the 36 visible characters
    // only.
    for (int i = 0; i < 8; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
    std::filesystem::path p = parent / fs_path(name);
    if (::CreateDirectoryW(p.c_str(), sec->attributes())) return p;
    // Only a name already taken is worth another try; any other error would just repeat, so it is
    // returned at once.
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return fail(platform::last_win32_error());
  }
  return fail(platform::win32_error(ERROR_ALREADY_EXISTS));
}

}  // namespace quon
