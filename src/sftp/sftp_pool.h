#pragma once
// Parked SSH sessions for the remote-file commands, one per account, reused for 60 seconds of
// idleness. A session is owned by the pool while parked and by one operation while in use.
//
// Any thread. The pool's lock covers one map operation only, never network work.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "events/app_error.h"
#include "events/events.h"
#include "ssh/classify.h"
#include "ssh/connection_info.h"
#include "ssh/ssh_connect.h"

typedef struct _LIBSSH2_SFTP LIBSSH2_SFTP;

namespace quon {

// One SSH session with, once opened, its SFTP channel. The channel stays open while the session
// is parked: opening it costs a full round of subsystem start-up even on loopback.
class SftpConnection {
 public:
  explicit SftpConnection(std::unique_ptr<SshSession> ssh) : ssh_(std::move(ssh)) {}
  ~SftpConnection();
  SftpConnection(const SftpConnection&) = delete;
  SftpConnection& operator=(const SftpConnection&) = delete;

  SshSession& ssh() { return *ssh_; }
  bool authenticated() const { return ssh_ && ssh_->authenticated(); }

  // The SFTP channel, opened on first use; the failure is classified under `stage`.
  AppResult<LIBSSH2_SFTP*> sftp(const std::string& stage);

  // A libssh2 failure of an SFTP call: an SFTP-class error when the server answered with a
  // status, the session's own error otherwise (timeouts, a dead socket).
  Libssh2Error sftp_error(int rc) const;

 private:
  std::unique_ptr<SshSession> ssh_;  // declared first: outlives the channel opened on it
  LIBSSH2_SFTP* channel_ = nullptr;  // owned; shut down in the destructor
};

using SftpSessionRef = std::shared_ptr<SftpConnection>;

struct PooledSession {
  std::string host;
  std::string username;
  SftpSessionRef session;
  std::uint64_t parked_at = 0;
  std::uint16_t port = 0;
};

struct SftpPoolOptions {
  // Wall clock; empty means the system clock. Tests set it to move time.
  std::function<std::chrono::system_clock::time_point()> clock;
  ConnectOptions connect;
};

class SftpPool {
 public:
  explicit SftpPool(SftpPoolOptions opts = {}) : opts_(std::move(opts)) {}

  // Whole seconds since the Unix epoch; 0 for a clock set before it.
  std::uint64_t now_secs() const;
  const ConnectOptions& connect_options() const { return opts_.connect; }

  // Takes the key's entry out of the map (the caller owns it from then on).
  std::optional<PooledSession> take(const std::string& key);
  // Parks `entry` under `key`; the replaced entry is returned so that it is released unlocked.
  std::optional<PooledSession> put(const std::string& key, PooledSession entry,
                                   const std::function<void()>& while_locked);
  std::size_t size() const;
  bool contains(const std::string& key) const;

 private:
  SftpPoolOptions opts_;
  mutable std::mutex mu_;
  std::map<std::string, PooledSession> entries_;
};

// "{user}|{host}|{port}" for a password server; other ways in and jump hosts add to it.
std::string pool_key(const ConnectionInfo& info);

// A failure to connect that a new attempt would only repeat (a refused key, a missing agent, a
// host key the user has not accepted): the remote-file operations stop at it instead of trying
// again.
bool connect_failure_is_final(const AppError& e);

struct AcquiredSession {
  SftpSessionRef session;
  bool reused = false;
};

// A parked session for this account when one is fresh enough (and force is false), else a new
// one from open_ssh_session. Logs under "ssh.sftp_pool".
AppResult<AcquiredSession> acquire_sftp_session(EventSink& events, SftpPool& pool,
                                                const ConnectionInfo& info,
                                                const std::string& label, bool force);

// Parks an authenticated session for the next operation of the same account.
void cache_sftp_session(SftpPool& pool, EventSink& events, const ConnectionInfo& info,
                        SftpSessionRef session);

// Removes a file a transfer that did not finish left on the server, on a session of its own: the
// transfer's may be the one that failed. Nothing more is tried when that fails too. Logged under
// `scope` as "removed unfinished <path>" (or "could not remove ...").
void remove_unfinished(EventSink& events, SftpPool& pool, const ConnectionInfo& info,
                       const std::string& remote_path, const char* scope);

// "[SFTP(2)] text" / "[Session(-9)] text", the way failure messages show a library error.
std::string render_libssh2_error(const Libssh2Error& e);

}  // namespace quon
