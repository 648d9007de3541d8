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

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

AppResult<addrinfo> resolve_first(const ConnectionInfo& info,
                                  std::unique_ptr<addrinfo, AddrInfoFree>& keep) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(info.port);
  int rc = ::getaddrinfo(info.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_SYSTEM) return fail(AppError::os(errno));
    return fail(
        AppError::io(std::string("failed to lookup address information: ") + gai_strerror(rc)));
  }
  keep.reset(res);
  if (!res) return fail(AppError::io("resolve addr failed"));
  // Only the first address is ever tried.
  return *res;
}

AppResult<UniqueFd> connect_with_timeout(const addrinfo& a, int timeout_ms) {
  UniqueFd fd(::socket(a.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(AppError::os(errno));
  if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail(AppError::os(errno));
    pollfd p{fd.get(), POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(AppError::os(errno));
    if (n == 0) return fail(AppError::connect_timed_out());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
      return fail(AppError::os(errno));
    if (err != 0) return fail(AppError::os(err));
  }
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

void TcpSocket::reset() {
  if (s_ != kNone) ::close(static_cast<int>(std::exchange(s_, kNone)));
}

AppResult<TcpSocket> tcp_connect(const ConnectionInfo& info, int timeout_ms) {
  std::unique_ptr<addrinfo, AddrInfoFree> addrs;
  auto first = resolve_first(info, addrs);
  if (!first) return fail(std::move(first.error()));
  auto fd = connect_with_timeout(*first, timeout_ms);
  if (!fd) return fail(std::move(fd.error()));
  // The descriptor passes from one owner to the other.
  return TcpSocket(fd->release());
}

// The home folder in the password database: the ssh client ignores $HOME for this file, and so
// do we, so a host first met by a terminal passes here too.
std::string user_known_hosts_path() {
  std::string home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::string buf(16384, '\0');
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    home = found->pw_dir;
  if (home.empty()) {
    const char* env = std::getenv("HOME");
    home = env ? env : "/";
  }
  return home + "/.ssh/known_hosts";
}

std::string system_known_hosts_path() {
  return "/etc/ssh/ssh_known_hosts";
}

}  // namespace quon
