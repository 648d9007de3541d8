// The local shell on POSIX: the user's login shell, started through /bin/sh so that the welcome
// text comes first and the folder reaches `cd` as an argument.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "local_terminal/local_terminal.h"

namespace quon {
namespace {

// Runs in /bin/sh with $0 = the user's shell, $1 = the welcome text and, only when the folder
// cannot be the start folder, $2 = the folder: `cd` then reports the failure in the terminal the
// way the shell reports any failed cd. The text itself is fixed; nothing outside reaches it.
constexpr const char* kLauncherScript =
    "if [ \"$#\" -ge 2 ]; then cd -- \"$2\"; fi\n"
    "printf '%s' \"$1\"\n"
    "exec \"$0\" -i\n";

bool is_blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string local_shell_path() {
  const char* shell = std::getenv("SHELL");
  if (shell && *shell && is_executable_file(shell)) return shell;
  if (is_executable_file("/bin/bash")) return "/bin/bash";
  return "/bin/sh";
}

platform::CommandSpec local_shell_command(const std::optional<std::string>& workingDir) {
  platform::CommandSpec cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", kLauncherScript, local_shell_path(), local_welcome_text()};
  if (workingDir && !is_blank(*workingDir)) {
    if (is_directory(*workingDir)) {
      cmd.cwd = *workingDir;
    } else {
      cmd.args.push_back(*workingDir);
    }
  }
  // Output reaches the page as UTF-8; a backend started without any locale would give the
  // shell the C locale and mangle every non-ASCII name.
  if (!std::getenv("LC_ALL") && !std::getenv("LC_CTYPE") && !std::getenv("LANG")) {
    cmd.env.emplace_back("LANG", "C.UTF-8");
  }
  if (!std::getenv("TERM")) cmd.env.emplace_back("TERM", "xterm-256color");
  return cmd;
}

}  // namespace quon
