#include "ssh/jump_relay.h"

#include <libssh2.h>

#include <vector>

#include "ssh/ssh_connect.h"

namespace quon {
namespace {

// One channel packet's worth: libssh2 splits larger writes itself.
constexpr std::size_t kChunk = 32768;
// How long the thread waits with nothing to move before it looks at the stop flag again; the
// next session closing its end wakes it sooner.
constexpr int kIdleWaitMs = 500;
constexpr long kFreeTimeoutMs = 1000;

// Bytes waiting to move on, and how many of them already have.
struct Pending {
  std::vector<char> bytes;
  std::size_t done = 0;
  bool empty() const { return done == bytes.size(); }
  const char* data() const { return bytes.data() + done; }
  std::size_t size() const { return bytes.size() - done; }
  void fill(const char* p, std::size_t n) {
    bytes.assign(p, p + n);
    done = 0;
  }
};

}  // namespace

ChannelRelay::ChannelRelay(std::unique_ptr<SshSession> jump, LIBSSH2_CHANNEL* channel,
                           TcpSocket end)
    : jump_(std::move(jump)), channel_(channel), end_(std::move(end)) {}

AppResult<std::unique_ptr<ChannelRelay>> ChannelRelay::start(std::unique_ptr<SshSession> jump,
                                                             LIBSSH2_CHANNEL* channel,
                                                             TcpSocket end) {
  std::unique_ptr<ChannelRelay> relay(new ChannelRelay(std::move(jump), channel, std::move(end)));
  QUON_TRY(set_socket_nonblocking(relay->end_));
  libssh2_session_set_blocking(relay->jump_->raw(), 0);
  relay->thread_ = std::thread([r = relay.get()] { r->run(); });
  return relay;
}

ChannelRelay::~ChannelRelay() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (channel_) {
    // Blocking, or libssh2 answers EAGAIN and frees nothing; a jump that stopped answering holds
    // the releasing thread for a second at most.
    libssh2_session_set_blocking(jump_->raw(), 1);
    libssh2_session_set_timeout(jump_->raw(), kFreeTimeoutMs);
    libssh2_channel_free(channel_);
  }
}

void ChannelRelay::run() {
  LIBSSH2_SESSION* s = jump_->raw();
  Pending to_channel;  // read from the next session's socket
  Pending to_socket;   // read from the channel
  bool socket_ended = false;
  bool channel_ended = false;
  std::vector<char> buf(kChunk);
  while (!stop_) {
    bool moved = false;
    if (to_channel.empty() && !socket_ended) {
      const long n = socket_receive(end_, buf.data(), buf.size());
      if (n > 0) {
        to_channel.fill(buf.data(), static_cast<std::size_t>(n));
        moved = true;
      } else if (n == 0 || n == kSocketFailed) {
        socket_ended = true;
        moved = true;
      }
    }
    if (!to_channel.empty()) {
      const auto w = libssh2_channel_write(channel_, to_channel.data(), to_channel.size());
      if (w > 0) {
        to_channel.done += static_cast<std::size_t>(w);
        moved = true;
      } else if (w != LIBSSH2_ERROR_EAGAIN) {
        break;  // the jump's connection is gone
      }
    }
    // The next session has gone: nothing it sent is left to carry.
    if (socket_ended && to_channel.empty()) break;

    // Reading after writing: a write may have taken in packets that hold channel data, and the
    // jump's socket would not show those as readable any more.
    if (to_socket.empty() && !channel_ended) {
      const auto r = libssh2_channel_read(channel_, buf.data(), buf.size());
      if (r > 0) {
        to_socket.fill(buf.data(), static_cast<std::size_t>(r));
        moved = true;
      } else if ((r == 0 && libssh2_channel_eof(channel_)) ||
                 (r < 0 && r != LIBSSH2_ERROR_EAGAIN)) {
        channel_ended = true;
        moved = true;
      }
    }
    if (!to_socket.empty()) {
      const long n = socket_send(end_, to_socket.data(), to_socket.size());
      if (n > 0) {
        to_socket.done += static_cast<std::size_t>(n);
        moved = true;
      } else if (n == kSocketFailed) {
        break;
      }
    }
    if (channel_ended && to_socket.empty()) {
      socket_shut_write(end_);
      break;
    }
    if (moved) continue;

    const int dirs = libssh2_session_block_directions(s);
    SocketWait waits[2];
    waits[0].socket = end_.get();
    waits[0].want_read = to_channel.empty() && !socket_ended;
    waits[0].want_write = !to_socket.empty();
    waits[1].socket = jump_->socket();
    waits[1].want_read =
        (dirs & LIBSSH2_SESSION_BLOCK_INBOUND) != 0 || (to_socket.empty() && !channel_ended);
    waits[1].want_write = (dirs & LIBSSH2_SESSION_BLOCK_OUTBOUND) != 0;
    if (wait_sockets(waits, 2, kIdleWaitMs) < 0) break;
  }
  // The next session reads the end of its stream at once instead of waiting for its timeout.
  end_.reset();
}

}  // namespace quon
