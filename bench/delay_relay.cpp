#include "delay_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

namespace quon::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes held back per direction before the relay stops reading (the sender then sees a full
// socket, as on a real link whose buffers are full).
constexpr std::size_t kMaxQueued = 64u << 20;
constexpr std::size_t kReadSize = 256u << 10;
// Every wait is this short at most, so a stop request is seen promptly.
constexpr int kMaxWaitMs = 100;

struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: the sender closed its side
};

void set_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Shared by the two directions of one connection; the last one out closes both sockets.
struct Link {
  int a = -1;
  int b = -1;
  std::atomic<int> live{2};
  void done() {
    if (--live == 0) {
      ::close(a);
      ::close(b);
    }
  }
};

// Moves bytes from `src` to `dst`, each chunk no earlier than `delay` after it was read.
void pump(std::shared_ptr<Link> link, int src, int dst, std::chrono::microseconds delay,
          const std::atomic<bool>& stop) {
  std::deque<Chunk> queue;
  std::size_t queued = 0;
  std::size_t front_off = 0;
  bool src_open = true;
  bool clean = false;
  std::string buf(kReadSize, '\0');
  while (!stop) {
    const auto now = Clock::now();
    const bool due = !queue.empty() && queue.front().due <= now;
    if (due && queue.front().bytes.empty()) {
      ::shutdown(dst, SHUT_WR);
      clean = true;
      break;
    }
    // A socket not waited on is left out (a negative fd), so its hang-up cannot spin the loop.
    const bool reading = src_open && queued < kMaxQueued;
    pollfd fds[2] = {{reading ? src : -1, POLLIN, 0}, {due ? dst : -1, POLLOUT, 0}};
    int wait_ms = kMaxWaitMs;
    if (!queue.empty() && !due) {
      auto until = std::chrono::duration_cast<std::chrono::microseconds>(queue.front().due - now);
      wait_ms = std::min<int>(kMaxWaitMs, static_cast<int>((until.count() + 999) / 1000));
    }
    if (due) wait_ms = kMaxWaitMs;
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = ::read(src, buf.data(), buf.size());
      if (got > 0) {
        queue.push_back({Clock::now() + delay, buf.substr(0, static_cast<std::size_t>(got))});
        queued += static_cast<std::size_t>(got);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        src_open = false;
        queue.push_back({Clock::now() + delay, std::string()});
      }
    }
    if (fds[1].revents & (POLLERR | POLLHUP)) break;
    if (fds[1].revents & POLLOUT) {
      // Write every chunk already due, as far as the socket takes it.
      bool failed = false;
      while (!queue.empty() && !queue.front().bytes.empty() && queue.front().due <= Clock::now()) {
        const std::string& b = queue.front().bytes;
        ssize_t w = ::write(dst, b.data() + front_off, b.size() - front_off);
        if (w < 0) {
          failed = errno != EAGAIN && errno != EINTR;
          break;
        }
        front_off += static_cast<std::size_t>(w);
        queued -= static_cast<std::size_t>(w);
        if (front_off < b.size()) break;
        queue.pop_front();
        front_off = 0;
      }
      if (failed) break;
    }
  }
  if (!clean) {
    // A broken or stopped connection: wake the other direction too.
    ::shutdown(src, SHUT_RDWR);
    ::shutdown(dst, SHUT_RDWR);
  }
  link->done();
}

}  // namespace

std::unique_ptr<DelayRelay> DelayRelay::start(std::uint16_t target_port,
                                              std::chrono::microseconds one_way, std::string* why) {
  std::unique_ptr<DelayRelay> r(new DelayRelay());
  r->target_port_ = target_port;
  r->one_way_ = one_way;
  r->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (r->listen_fd_ < 0 || ::bind(r->listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(r->listen_fd_, 16) != 0 ||
      ::getsockname(r->listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    *why = std::string("relay listen: ") + std::strerror(errno);
    return nullptr;
  }
  r->port_ = ntohs(a.sin_port);
  r->acceptor_ = std::thread([p = r.get()] { p->accept_loop(); });
  return r;
}

DelayRelay::~DelayRelay() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  std::vector<std::thread> pumps;
  {
    std::lock_guard lk(mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
}

void DelayRelay::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kMaxWaitMs) <= 0) continue;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client >= 0) serve(client);
  }
}

void DelayRelay::serve(int client) {
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(target_port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  set_nonblocking(client);
  set_nonblocking(server);
  auto link = std::make_shared<Link>();
  link->a = client;
  link->b = server;
  std::lock_guard lk(mu_);
  pumps_.emplace_back(pump, link, client, server, one_way_, std::cref(stop_));
  pumps_.emplace_back(pump, link, server, client, one_way_, std::cref(stop_));
}

}  // namespace quon::bench
