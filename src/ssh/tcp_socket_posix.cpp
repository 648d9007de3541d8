/*
 * Opens TCP connections with a time limit and wraps the socket calls a relay needs, on POSIX
 * systems. A connection goes from name lookup to a non-blocking connect bounded by poll, is
 * switched back to blocking, and only then passes to a TcpSocket. The transfer calls fold errno
 * into the header's two negative codes and retry when a signal interrupts them. The known_hosts
 * paths come from the password database and a fixed system location.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/file_handles.h"
#include "ssh/tcp_socket.h"

namespace quon {
namespace {

// freeaddrinfo releases the whole chain, so only the head of the list may be owned this way.
struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// The result is a shallow copy of the first entry: its ai_addr still points into the list held by
// `keep`, which must therefore outlive any use of it.
AppResult<addrinfo> resolve_first(const std::string& host, std::uint16_t port_number,
                                  std::unique_ptr<addrinfo, AddrInfoFree>& keep) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(port_number);
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    // For EAI_SYSTEM the real reason is in errno; the other codes have their own text.
    if (rc == EAI_SYSTEM) return fail(AppError::os(errno));
    return fail(
        AppError::io(std::string("failed to lookup address information: ") + gai_strerror(rc)));
  }
  keep.reset(res);
  if (!res) return fail(AppError::io("resolve addr failed"));
  // Only the first address is ever tried.
  return *res;
}

// Each early return closes the descriptor through UniqueFd.
AppResult<UniqueFd> connect_with_timeout(const addrinfo& a, int timeout_ms) {
  // Non-blocking from the start, so that connect returns at once and poll can apply the limit.
  // Close-on-exec keeps the connection out of child processes.
  UniqueFd fd(::socket(a.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(AppError::os(errno));
  if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
    // EINPROGRESS means the handshake is under way; a connect that succeeds at once skips the
    // wait.
    if (errno != EINPROGRESS) return fail(AppError::os(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(AppError::os(errno));
    if (n == 0) return fail(AppError::connect_timed_out());
    // The socket also turns writable when the attempt fails, so SO_ERROR decides: 0 is connected,
    // while a refusal leaves ECONNREFUSED here.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
      return fail(AppError::os(errno));
    if (err != 0) return fail(AppError::os(err));
  }
  // Only O_NONBLOCK is taken away; the other status flags stay as they were.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return fail(AppError::os(errno));
  int one = 1;
  if (::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    return fail(AppError::os(errno));
  // No socket-level limit: the session timeout bounds every blocking libssh2 call instead.
  timeval none{};
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0 ||
      ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0)
    return fail(AppError::os(errno));
  return fd;
}

}  // namespace

// The member is set to kNone before the close, so a second reset or the destructor does not close
// a number that may by then belong to another file.
void TcpSocket::reset() {
  if (s_ != kNone) ::close(static_cast<int>(std::exchange(s_, kNone)));
}

AppResult<TcpSocket> tcp_connect(const std::string& host, std::uint16_t port, int timeout_ms) {
  // Holds the address list that `first` points into until the connect is over.
  std::unique_ptr<addrinfo, AddrInfoFree> addrs;
  auto first = resolve_first(host, port, addrs);
  if (!first) return fail(std::move(first.error()));
  auto fd = connect_with_timeout(*first, timeout_ms);
  if (!fd) return fail(std::move(fd.error()));
  // The descriptor passes from one owner to the other.
  return TcpSocket(fd->release());
}

AppResult<std::pair<TcpSocket, TcpSocket>> local_socket_pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return fail(AppError::os(errno));
  return std::pair<TcpSocket, TcpSocket>(TcpSocket(fds[0]), TcpSocket(fds[1]));
}

// The mode belongs to the open socket, so callers that expect blocking reads can no longer use it
// as before.
AppResult<void> set_socket_nonblocking(const TcpSocket& s) {
  const int fd = static_cast<int>(s.get());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail(AppError::os(errno));
  return {};
}

// A count of 0 is the peer's end of stream, not a lack of data, which is kWouldBlock.
long socket_receive(const TcpSocket& s, char* buf, std::size_t len) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(s.get()), buf, len, 0);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kSocketFailed;
  }
}

// The kernel may take fewer than `len` bytes: with 8192 offered and 3000 returned, the caller
// still has to send the last 5192.
long socket_send(const TcpSocket& s, const char* buf, std::size_t len) {
  for (;;) {
    // A peer that has gone answers EPIPE here rather than killing the process.
    const ssize_t n = ::send(static_cast<int>(s.get()), buf, len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : kSocketFailed;
  }
}

// Only the sending direction closes; bytes from the peer can still be received.
void socket_shut_write(const TcpSocket& s) {
  ::shutdown(static_cast<int>(s.get()), SHUT_WR);
}

// Takes at most eight sockets; a ninth makes it answer -1 with the items untouched. An item whose
// socket is kNone is ignored by poll, as its descriptor is negative, and comes back neither
// readable nor writable.
int wait_sockets(SocketWait* items, std::size_t n, int timeout_ms) {
  pollfd fds[8];
  if (n > sizeof fds / sizeof fds[0]) return -1;
  for (std::size_t i = 0; i < n; ++i) {
    fds[i].fd = static_cast<int>(items[i].socket);
    fds[i].events =
        static_cast<short>((items[i].want_read ? POLLIN : 0) | (items[i].want_write ? POLLOUT : 0));
    fds[i].revents = 0;
  }
  int ready;
  do {
    ready = ::poll(fds, static_cast<nfds_t>(n), timeout_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  for (std::size_t i = 0; i < n; ++i) {
    // A hang-up or an error is reported whatever was asked; the next read tells which.
    items[i].readable = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    // An error also counts as writable, so a caller waiting only to send wakes up and meets it in
    // socket_send.
    items[i].writable = (fds[i].revents & (POLLOUT | POLLERR)) != 0;
  }
  return ready;
}

// The home folder in the password database: the ssh client ignores $HOME for its files, and so
// do we, so a host first met by a terminal passes here too.
std::string user_home_folder() {
  std::string home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  // A user without an entry gives 0 with `found` null, so both are tested. pw_dir points into
  // `buf` and is copied out before that goes.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    home = found->pw_dir;
  if (home.empty()) {
    const char* env = std::getenv("HOME");
    home = env ? env : "/";
  }
  return home;
}

std::string user_known_hosts_path() {
  return user_home_folder() + "/.ssh/known_hosts";
}

std::string system_known_hosts_path() {
  return "/etc/ssh/ssh_known_hosts";
}

}  // namespace quon
