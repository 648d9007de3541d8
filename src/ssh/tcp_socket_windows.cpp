// Winsock forms of the connection routine's platform needs.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h, which must come before windows.h
#include <shlobj.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "ssh/tcp_socket.h"
#include "sys/win_text.h"

namespace quon {
namespace {

// Winsock needs one WSAStartup per process before any other call; it is never undone, as
// sockets live until the process ends.
AppResult<void> ensure_winsock() {
  static std::once_flag once;
  static int started = -1;
  std::call_once(once, [] {
    WSADATA data{};
    started = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (started != 0) return fail(platform::win32_error(static_cast<DWORD>(started)));
  return {};
}

struct AddrInfoFree {
  void operator()(ADDRINFOW* a) const { ::FreeAddrInfoW(a); }
};

AppError socket_error() {
  return platform::win32_error(static_cast<DWORD>(::WSAGetLastError()));
}

}  // namespace

void TcpSocket::reset() {
  if (s_ != kNone) ::closesocket(static_cast<SOCKET>(std::exchange(s_, kNone)));
}

AppResult<TcpSocket> tcp_connect(const std::string& host_name, std::uint16_t port_number,
                                 int timeout_ms) {
  QUON_TRY(ensure_winsock());
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  ADDRINFOW* res = nullptr;
  const std::wstring host = platform::to_wide(host_name);
  const std::wstring port = std::to_wstring(port_number);
  const int rc = ::GetAddrInfoW(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    return fail(AppError::io("failed to lookup address information: " +
                             platform::win32_error(static_cast<DWORD>(rc)).text()));
  }
  std::unique_ptr<ADDRINFOW, AddrInfoFree> keep(res);
  if (!res) return fail(AppError::io("resolve addr failed"));
  // Only the first address is ever tried.
  const ADDRINFOW& a = *res;

  // Not inherited: a terminal's ssh.exe must not keep the connection of a file transfer open.
  SOCKET raw =
      ::WSASocketW(a.ai_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (raw == INVALID_SOCKET) return fail(socket_error());
  TcpSocket sock(static_cast<TcpSocket::Native>(raw));
  u_long nonblocking = 1;
  if (::ioctlsocket(raw, FIONBIO, &nonblocking) != 0) return fail(socket_error());
  if (::connect(raw, a.ai_addr, static_cast<int>(a.ai_addrlen)) != 0) {
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return fail(socket_error());
    // A refused connection shows in the exception set, not the write set.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(raw, &writable);
    FD_SET(raw, &failed);
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    const int n = ::select(0, nullptr, &writable, &failed, &limit);
    if (n == SOCKET_ERROR) return fail(socket_error());
    if (n == 0) return fail(AppError::connect_timed_out());
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
      return fail(socket_error());
    if (err != 0) return fail(platform::win32_error(static_cast<DWORD>(err)));
  }
  u_long blocking = 0;
  if (::ioctlsocket(raw, FIONBIO, &blocking) != 0) return fail(socket_error());
  BOOL one = TRUE;
  if (::setsockopt(raw, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                   sizeof one) != 0)
    return fail(socket_error());
  // New sockets have no send or receive limit: the session timeout bounds libssh2's calls.
  return sock;
}

// Winsock has no socketpair: a listener on a loopback port of the kernel's choosing, one connect
// to it, and the one accepted connection. Another local program could connect to the listener
// first, so the accepted peer must be our own connecting socket, address and port alike.
AppResult<std::pair<TcpSocket, TcpSocket>> local_socket_pair() {
  QUON_TRY(ensure_winsock());
  auto new_socket = [] {
    return TcpSocket(static_cast<TcpSocket::Native>(
        ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT)));
  };
  auto raw = [](const TcpSocket& t) { return static_cast<SOCKET>(t.get()); };
  TcpSocket listener = new_socket();
  if (raw(listener) == INVALID_SOCKET) return fail(socket_error());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  if (::bind(raw(listener), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(raw(listener), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
      ::listen(raw(listener), 1) != 0)
    return fail(socket_error());
  TcpSocket client = new_socket();
  if (raw(client) == INVALID_SOCKET) return fail(socket_error());
  if (::connect(raw(client), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return fail(socket_error());
  sockaddr_in mine{};
  len = sizeof mine;
  if (::getsockname(raw(client), reinterpret_cast<sockaddr*>(&mine), &len) != 0)
    return fail(socket_error());
  for (int tries = 0; tries < 8; ++tries) {
    sockaddr_in peer{};
    int peer_len = sizeof peer;
    TcpSocket accepted(static_cast<TcpSocket::Native>(
        ::accept(raw(listener), reinterpret_cast<sockaddr*>(&peer), &peer_len)));
    if (raw(accepted) == INVALID_SOCKET) return fail(socket_error());
    if (peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr) {
      BOOL one = TRUE;
      ::setsockopt(raw(client), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                   sizeof one);
      ::setsockopt(raw(accepted), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
                   sizeof one);
      return std::pair<TcpSocket, TcpSocket>(std::move(client), std::move(accepted));
    }
    // Someone else's connection: dropped, and the next one looked at.
  }
  return fail(AppError::io("local socket pair: the listener was taken by another connection"));
}

AppResult<void> set_socket_nonblocking(const TcpSocket& s) {
  u_long on = 1;
  if (::ioctlsocket(static_cast<SOCKET>(s.get()), FIONBIO, &on) != 0) return fail(socket_error());
  return {};
}

long socket_receive(const TcpSocket& s, char* buf, std::size_t len) {
  const int n = ::recv(static_cast<SOCKET>(s.get()), buf, static_cast<int>(len), 0);
  if (n >= 0) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kSocketFailed;
}

long socket_send(const TcpSocket& s, const char* buf, std::size_t len) {
  const int n = ::send(static_cast<SOCKET>(s.get()), buf, static_cast<int>(len), 0);
  if (n >= 0) return n;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : kSocketFailed;
}

void socket_shut_write(const TcpSocket& s) {
  ::shutdown(static_cast<SOCKET>(s.get()), SD_SEND);
}

int wait_sockets(SocketWait* items, std::size_t n, int timeout_ms) {
  WSAPOLLFD fds[8];
  if (n > sizeof fds / sizeof fds[0]) return -1;
  for (std::size_t i = 0; i < n; ++i) {
    fds[i].fd = static_cast<SOCKET>(items[i].socket);
    fds[i].events = static_cast<SHORT>((items[i].want_read ? POLLRDNORM : 0) |
                                       (items[i].want_write ? POLLWRNORM : 0));
    fds[i].revents = 0;
  }
  const int ready = ::WSAPoll(fds, static_cast<ULONG>(n), timeout_ms);
  if (ready == SOCKET_ERROR) return -1;
  for (std::size_t i = 0; i < n; ++i) {
    items[i].readable = (fds[i].revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) != 0;
    items[i].writable = (fds[i].revents & (POLLWRNORM | POLLERR)) != 0;
  }
  return ready;
}

// %USERPROFILE%, where Windows' OpenSSH client keeps its .ssh folder.
std::string user_home_folder() {
  PWSTR profile = nullptr;
  std::string home;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &profile)))
    home = platform::to_utf8(profile);
  ::CoTaskMemFree(profile);
  if (home.empty()) {
    const wchar_t* env = ::_wgetenv(L"USERPROFILE");
    home = env ? platform::to_utf8(env) : "C:";
  }
  return home;
}

std::string user_known_hosts_path() {
  return user_home_folder() + "\\.ssh\\known_hosts";
}

// %ProgramData%\ssh\ssh_known_hosts, where Windows' OpenSSH keeps its machine-wide files.
std::string system_known_hosts_path() {
  PWSTR data = nullptr;
  std::string dir;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DEFAULT, nullptr, &data)))
    dir = platform::to_utf8(data);
  ::CoTaskMemFree(data);
  if (dir.empty()) {
    const wchar_t* env = ::_wgetenv(L"ProgramData");
    dir = env ? platform::to_utf8(env) : "C:\\ProgramData";
  }
  return dir + "\\ssh\\ssh_known_hosts";
}

}  // namespace quon
