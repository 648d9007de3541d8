#pragma once
// The TCP connection under a libssh2 session, and where the OpenSSH client keeps its known_hosts
// files: the things the connection routine needs from the platform.
//
// Any thread.
#include <cstdint>
#include <string>
#include <utility>

#include "events/app_error.h"
#include "ssh/connection_info.h"

namespace quon {

// A connected TCP socket, closed when it goes. The handle is a descriptor on POSIX and a SOCKET
// on Windows; both fit the integer libssh2 takes as its socket.
class TcpSocket {
 public:
  using Native = std::intptr_t;
  static constexpr Native kNone = -1;

  TcpSocket() = default;
  explicit TcpSocket(Native s) : s_(s) {}
  ~TcpSocket() { reset(); }
  TcpSocket(TcpSocket&& o) noexcept : s_(std::exchange(o.s_, kNone)) {}
  TcpSocket& operator=(TcpSocket&& o) noexcept {
    if (this != &o) {
      reset();
      s_ = std::exchange(o.s_, kNone);
    }
    return *this;
  }
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  Native get() const { return s_; }
  explicit operator bool() const { return s_ != kNone; }
  void reset();

 private:
  Native s_ = kNone;
};

// Resolves the host, connects to its first address within `timeout_ms` and hands back a blocking
// socket with Nagle's delay off and no socket-level time limits (the libssh2 session's own
// timeout bounds every blocking call).
AppResult<TcpSocket> tcp_connect(const ConnectionInfo& info, int timeout_ms);

// ~/.ssh/known_hosts of the user's home folder, the file the OpenSSH client reads and extends.
std::string user_known_hosts_path();

// The known hosts an administrator records for every user of the machine, which the OpenSSH
// client reads besides the user's own file and never writes.
std::string system_known_hosts_path();

}  // namespace quon
