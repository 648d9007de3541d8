#include <sys/stat.h>

#include <cstdlib>

#include "ssh/key_files.h"

namespace quon {

// The agent's socket, as the ssh client finds it: SSH_AUTH_SOCK, and it must be a socket.
AppResult<std::string> find_agent(const std::string& configured) {
  std::string path = configured;
  if (path.empty()) {
    const char* env = std::getenv("SSH_AUTH_SOCK");
    path = env ? env : "";
  }
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
    return fail(agent_missing());
  return path;
}

}  // namespace quon
