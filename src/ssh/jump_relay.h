#pragma once
// The bytes of one libssh2 session carried through a jump host. A libssh2 session speaks over a
// socket, and a direct-tcpip channel of the jump's session is not one: the relay copies between
// the channel and one end of a local socket pair, whose other end the next session speaks on.
//
// The relay's thread is the only user of the jump's session once it runs (libssh2 sessions are
// not shared between threads); it ends when the next session's end of the pair closes, when the
// channel ends, or when the relay is destroyed.
#include <atomic>
#include <memory>
#include <thread>

#include "events/app_error.h"
#include "ssh/tcp_socket.h"

typedef struct _LIBSSH2_CHANNEL LIBSSH2_CHANNEL;

namespace quon {

class SshSession;

class ChannelRelay {
 public:
  // Takes the authenticated jump session, a channel opened on it and the relay's end of the pair.
  // The session is switched to non-blocking calls for the relay's thread.
  static AppResult<std::unique_ptr<ChannelRelay>> start(std::unique_ptr<SshSession> jump,
                                                        LIBSSH2_CHANNEL* channel, TcpSocket end);
  // Stops the thread, then frees the channel, then the jump's session (and what it goes through).
  ~ChannelRelay();
  ChannelRelay(const ChannelRelay&) = delete;
  ChannelRelay& operator=(const ChannelRelay&) = delete;

 private:
  ChannelRelay(std::unique_ptr<SshSession> jump, LIBSSH2_CHANNEL* channel, TcpSocket end);
  void run();

  std::unique_ptr<SshSession> jump_;    // declared first: freed last, after its channel
  LIBSSH2_CHANNEL* channel_ = nullptr;  // owned; freed in the destructor after the thread ends
  TcpSocket end_;                       // the relay's end; closed by the thread as it ends
  std::atomic<bool> stop_{false};
  std::thread thread_;  // declared last: started once everything it uses is in place
};

}  // namespace quon
