/*
 * Keeps authenticated SSH connections between remote-file operations, so that a following one can
 * skip connecting and opening the SFTP channel. An operation gets a connection from
 * acquire_sftp_session, which takes a parked one out of the map or opens a new one, and hands it
 * back through cache_sftp_session when done. Both derive the map key from pool_key, so they must
 * be given the same connection details to meet. A connection that is not handed back closes with
 * its last reference.
 */
#include "sftp/sftp_pool.h"

#include <libssh2.h>
#include <libssh2_sftp.h>

namespace quon {
namespace {

// The comparison is strict and in whole seconds: an entry parked at 1000 is still reused at 1060
// and dropped at 1061.
constexpr std::uint64_t kReuseWindowSecs = 60;
constexpr const char* kScope = "ssh.sftp_pool";

std::string account(const ConnectionInfo& info) {
  return info.username + "@" + info.host + ":" + std::to_string(info.port);
}

void log(EventSink& events, const ConnectionInfo& info, std::string message) {
  emitDebug(events, kScope, std::move(message), std::nullopt, info.serverId);
}

}  // namespace

// The body runs before the members are destroyed, so the session is still alive while its channel
// shuts down.
SftpConnection::~SftpConnection() {
  if (channel_) {
    // Blocking, or the channel would not be freed; a peer that stopped answering holds the
    // releasing thread for a second at most.
    libssh2_session_set_timeout(ssh_->raw(), 1000);
    libssh2_sftp_shutdown(channel_);
  }
}

// A failed opening leaves channel_ null, so the next call tries again on the same session.
AppResult<LIBSSH2_SFTP*> SftpConnection::sftp(const std::string& stage) {
  if (channel_) return channel_;
  channel_ = libssh2_sftp_init(ssh_->raw());
  if (!channel_) return fail(classify_ssh_error(stage, ssh_->last_error()));
  return channel_;
}

// For any status the server sends, libssh2 returns one general protocol code; the status itself,
// such as 2 for a missing file, is kept on the channel. Ask before the next SFTP call on it, which
// may overwrite that status.
Libssh2Error SftpConnection::sftp_error(int rc) const {
  Libssh2Error e = ssh_->last_error(rc);
  if (e.number == LIBSSH2_ERROR_SFTP_PROTOCOL && channel_) {
    e.cls = Libssh2Error::Class::Sftp;
    e.number = static_cast<int>(libssh2_sftp_last_error(channel_));
  }
  return e;
}

std::string render_libssh2_error(const Libssh2Error& e) {
  const char* cls = e.cls == Libssh2Error::Class::Session ? "Session" : "SFTP";
  return std::string("[") + cls + "(" + std::to_string(e.number) + ")] " + e.text;
}

std::uint64_t SftpPool::now_secs() const {
  auto now = opts_.clock ? opts_.clock() : std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The sign is checked before the cast, as a negative count would become a huge unsigned time.
  // 1999 ms gives 1.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms) / 1000;
}

// Finding and erasing happen under one lock, so two operations on the same account cannot get the
// same session: the second finds nothing and opens its own.
std::optional<PooledSession> SftpPool::take(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  PooledSession e = std::move(it->second);
  entries_.erase(it);
  return e;
}

// `while_locked` runs with the mutex held, so it must not call back into the pool: the mutex is
// not recursive and would deadlock.
std::optional<PooledSession> SftpPool::put(const std::string& key, PooledSession entry,
                                           const std::function<void()>& while_locked) {
  std::lock_guard lk(mu_);
  while_locked();
  std::optional<PooledSession> replaced;
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    replaced = std::move(it->second);
    it->second = std::move(entry);
  } else {
    entries_.emplace(key, std::move(entry));
  }
  return replaced;
}

std::size_t SftpPool::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

bool SftpPool::contains(const std::string& key) const {
  std::lock_guard lk(mu_);
  return entries_.count(key) != 0;
}

// A password login as ann to db, port 22, through a jump with alias gw gives "ann|db|22|via
// alias:gw". Jumps are added in order, so the same hosts in another order make another key.
std::string pool_key(const ConnectionInfo& info) {
  std::string key = info.username + "|" + info.host + "|" + std::to_string(info.port);
  // Another way in, or another way there, is another session: a host name behind a jump may be
  // another machine than the same name reached directly. Secrets stay out of the key.
  if (info.authMethod != AuthMethod::Password) {
    key += std::string("|") + auth_method_name(info.authMethod);
    if (info.authMethod == AuthMethod::Key) key += ":" + info.keyPath;
  }
  if (!info.jumps.empty()) {
    key += "|via";
    for (const auto& j : info.jumps) {
      key += j.alias.empty() ? " " + j.username + "@" + j.host + ":" + std::to_string(j.port)
                             : " alias:" + j.alias;
      if (j.authMethod != AuthMethod::Password)
        key += std::string("/") + auth_method_name(j.authMethod);
    }
  }
  return key;
}

bool connect_failure_is_final(const AppError& e) {
  // A retry would meet the same refusal, or ask the agent, the key file or the user's config the
  // same question again.
  static constexpr std::string_view kFinal[] = {
      "HOST_KEY_UNKNOWN",      "AUTH_KEY_REFUSED",     "KEY_PASSPHRASE_WRONG",
      "KEY_FILE_UNREADABLE",   "KEY_FILE_INVALID",     "AGENT_MISSING",
      "PASSWORD_NOT_ACCEPTED", "CONFIG_ALIAS_UNKNOWN", "JUMP_CYCLE",
  };
  // Failures without a code count as worth retrying.
  if (e.kind() != AppError::Kind::Coded) return false;
  for (auto code : kFinal)
    if (e.code() == code) return true;
  return false;
}

AppResult<AcquiredSession> acquire_sftp_session(EventSink& events, SftpPool& pool,
                                                const ConnectionInfo& info,
                                                const std::string& label, bool force) {
  const std::uint64_t now = pool.now_secs();
  // Forcing leaves a parked entry where it is; it goes when a later put or take reaches its key.
  if (!force) {
    if (auto entry = pool.take(pool_key(info))) {
      // A clock set back since parking gives age 0 instead of wrapping round to a huge one.
      const std::uint64_t age = now > entry->parked_at ? now - entry->parked_at : 0;
      const std::string tail = " session " + account(info) + " age=" + std::to_string(age) + "s";
      if (age > kReuseWindowSecs) {
        log(events, info, "drop expired " + label + tail);
      } else if (!entry->session || !entry->session->authenticated()) {
        log(events, info,
            "drop " + label + " session " + account(info) +
                " auth=false age=" + std::to_string(age) + "s");
      } else {
        log(events, info, "reuse " + label + tail);
        return AcquiredSession{std::move(entry->session), true};
      }
      // The dropped entry is released here, outside the pool's lock.
    }
  }
  log(events, info,
      "new " + label + " session " + account(info) + " (force=" + (force ? "true" : "false") + ")");
  auto opened = open_ssh_session(info, label, pool.connect_options());
  if (!opened) return fail(std::move(opened.error()));
  // No SFTP channel exists yet: the first sftp() call opens it, and can still fail.
  return AcquiredSession{std::make_shared<SftpConnection>(std::move(*opened)), false};
}

void cache_sftp_session(SftpPool& pool, EventSink& events, const ConnectionInfo& info,
                        SftpSessionRef session) {
  if (!session || !session->authenticated()) return;
  // Taken at each parking, so the reuse window restarts after every use.
  const std::uint64_t now = pool.now_secs();
  PooledSession entry{info.host, info.username, std::move(session), now, info.port};
  // The replaced entry, if any, is released once the lock is gone.
  auto replaced = pool.put(pool_key(info), std::move(entry), [&] {
    log(events, info, "cache session " + account(info) + " (created=" + std::to_string(now) + ")");
  });
}

void remove_unfinished(EventSink& events, SftpPool& pool, const ConnectionInfo& info,
                       const std::string& remote_path, const char* scope) {
  auto acquired = acquire_sftp_session(events, pool, info, "cleanup", false);
  if (!acquired) return;
  SftpSessionRef conn = std::move(acquired->session);
  auto sftp = conn->sftp("cleanup");
  if (!sftp) return;
  const int rc =
      libssh2_sftp_unlink_ex(*sftp, remote_path.data(), static_cast<unsigned>(remote_path.size()));
  emitDebug(events, scope,
            (rc == 0 ? "removed unfinished " : "could not remove unfinished ") + remote_path,
            std::nullopt, info.serverId);
  cache_sftp_session(pool, events, info, std::move(conn));
}

}  // namespace quon
