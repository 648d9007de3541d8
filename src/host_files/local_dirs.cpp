// Folder creation for the host file commands: the POSIX form.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "events/app_error.h"
#include "host_files/local_paths.h"

namespace quon {

Result<void, std::string> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(os_error_text(EEXIST));
  }
  // Make each missing parent first, from the top down.
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (::mkdir(path.c_str(), 0777) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile; only a folder counts.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(os_error_text(err));
  }
  return {};
}

std::string ssh_key_folder() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  std::string home;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    home = found->pw_dir;
  if (home.empty()) {
    const char* env = std::getenv("HOME");
    home = env ? env : "";
  }
  return home.empty() ? std::string() : home + "/.ssh";
}

}  // namespace quon
