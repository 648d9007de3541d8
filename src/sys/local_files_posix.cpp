/*
 * Passes UTF-8 paths to the POSIX calls without any conversion. The thin wrappers leave the error
 * in errno, while the functions that return an AppResult copy it into an AppError right after the
 * failed call.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "sys/local_files.h"

namespace quon {

std::filesystem::path fs_path(std::string_view utf8) {
  return std::filesystem::path(utf8);
}

std::string path_text(const std::filesystem::path& p) {
  return p.string();
}

int open_local_file(const std::string& utf8, int flags, int mode) {
  // The flag is part of the open itself, so a program started from another thread meanwhile cannot
  // inherit the descriptor.
  return ::open(utf8.c_str(), flags | O_CLOEXEC, mode);
}

std::FILE* open_local_stream(const std::string& utf8, const char* mode) {
  return std::fopen(utf8.c_str(), mode);
}

void remove_local_file(const std::string& utf8) noexcept {
  ::unlink(utf8.c_str());
}

int make_local_dir(const std::string& utf8, int mode) {
  return ::mkdir(utf8.c_str(), static_cast<mode_t>(mode));
}

AppResult<LocalFileStatus> stat_local_file(const std::string& utf8) {
  struct stat st {};
  if (::stat(utf8.c_str(), &st) != 0) return fail(AppError::os(errno));
  return LocalFileStatus{S_ISREG(st.st_mode), S_ISDIR(st.st_mode),
                         static_cast<std::uint64_t>(st.st_size)};
}

AppResult<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& parent,
                                                       std::string_view prefix) {
  std::string tmpl = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated copy;
  // the finished name is then read back from it.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return fail(AppError::os(errno));  // mode 0700
  return std::filesystem::path(buf.data());
}

}  // namespace quon
