#include <windows.h>

#include <cstdlib>

#include "ssh/key_files.h"
#include "sys/win_text.h"

namespace quon {
namespace {

// A pipe is there when an instance is free or all are busy; gone when it names nothing.
bool pipe_exists(const std::string& name) {
  if (::WaitNamedPipeW(platform::to_wide(name).c_str(), 1)) return true;
  return ::GetLastError() == ERROR_SEM_TIMEOUT;
}

}  // namespace

// The agents libssh2 asks on Windows: Pageant's window, then the pipe of Windows' OpenSSH agent
// (SSH_AUTH_SOCK, or its well-known name).
AppResult<std::string> find_agent(const std::string& configured) {
  if (!configured.empty()) {
    if (!pipe_exists(configured)) return fail(agent_missing());
    return configured;
  }
  const wchar_t* env = ::_wgetenv(L"SSH_AUTH_SOCK");
  const std::string sock = env ? platform::to_utf8(env) : std::string();
  if (!sock.empty()) {
    if (!pipe_exists(sock)) return fail(agent_missing());
    return sock;
  }
  if (::FindWindowW(L"Pageant", L"Pageant") || pipe_exists("\\\\.\\pipe\\openssh-ssh-agent"))
    return std::string();
  return fail(agent_missing());
}

}  // namespace quon
