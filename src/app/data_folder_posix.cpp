// Where the data folder goes on POSIX systems: the XDG data home.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "app/data_folder.h"

namespace quon {

std::optional<std::string> local_app_data_dir(
    const std::function<const char*(const char*)>& getenv_fn) {
  // The XDG rules say a relative XDG_DATA_HOME is invalid and must be ignored.
  if (const char* x = getenv_fn("XDG_DATA_HOME"); x && x[0] == '/') return std::string(x);
  const char* home = getenv_fn("HOME");
  std::string home_dir = home && home[0] == '/' ? home : "";
  if (home_dir.empty()) {
    std::vector<char> buf(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/') {
      home_dir = found->pw_dir;
    }
  }
  if (home_dir.empty()) return std::nullopt;
  while (home_dir.size() > 1 && home_dir.back() == '/') home_dir.pop_back();
  return (home_dir == "/" ? std::string() : home_dir) + "/.local/share";
}

std::string data_folder_from_environment() {
  std::optional<std::string> cwd;
  std::vector<char> buf(4096);
  if (::getcwd(buf.data(), buf.size())) cwd = std::string(buf.data());
  return data_folder(local_app_data_dir([](const char* n) { return std::getenv(n); }), cwd);
}

}  // namespace quon
