#pragma once
// The TCP connection under a libssh2 session, and where the OpenSSH client keeps its known_hosts
// files: the things the connection routine needs from the platform.
//
// Any thread.
#include <cstddef>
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
AppResult<TcpSocket> tcp_connect(const std::string& host, std::uint16_t port, int timeout_ms);
inline AppResult<TcpSocket> tcp_connect(const ConnectionInfo& info, int timeout_ms) {
  return tcp_connect(info.host, info.port, timeout_ms);
}

// Two connected blocking stream sockets of this process alone, neither inherited by children:
// a libssh2 session speaks on one while a relay carries the other's bytes through a jump host.
AppResult<std::pair<TcpSocket, TcpSocket>> local_socket_pair();

// What a relay does with one socket: the calls below never block once this is set.
AppResult<void> set_socket_nonblocking(const TcpSocket& s);

// Up to a few bytes moved on a non-blocking socket: the count, 0 at the peer's end of stream,
// kWouldBlock when nothing can move now, kSocketFailed when the connection is broken.
inline constexpr long kWouldBlock = -1;
inline constexpr long kSocketFailed = -2;
long socket_receive(const TcpSocket& s, char* buf, std::size_t len);
long socket_send(const TcpSocket& s, const char* buf, std::size_t len);
// No more bytes from this end: the peer reads the end of the stream.
void socket_shut_write(const TcpSocket& s);

// One socket to wait on, and what it became ready for.
struct SocketWait {
  TcpSocket::Native socket = TcpSocket::kNone;
  bool want_read = false;
  bool want_write = false;
  bool readable = false;  // also set when the peer has gone or the socket failed
  bool writable = false;
};
// Waits until one of `n` sockets is ready or `timeout_ms` passes: the number ready, 0 on timeout,
// -1 when the wait itself failed.
int wait_sockets(SocketWait* items, std::size_t n, int timeout_ms);

// The user's home folder as the OpenSSH client finds it (the password database on POSIX, not
// $HOME; the profile folder on Windows), without a trailing separator.
std::string user_home_folder();

// ~/.ssh/known_hosts of the user's home folder, the file the OpenSSH client reads and extends.
std::string user_known_hosts_path();

// The known hosts an administrator records for every user of the machine, which the OpenSSH
// client reads besides the user's own file and never writes.
std::string system_known_hosts_path();

}  // namespace quon
