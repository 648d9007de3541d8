#pragma once
// The libssh2 connection routine of the remote-file commands: resolve, connect, handshake, check
// the host key against the OpenSSH known_hosts files, authenticate with the password.
//
// Any thread; the routine blocks its caller and takes no lock.
#include <cstddef>
#include <memory>
#include <string>

#include "events/app_error.h"
#include "ssh/classify.h"
#include "ssh/connection_info.h"
#include "ssh/tcp_socket.h"

typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;

namespace quon {

// An authenticated libssh2 session together with the TCP socket under it. Releasing it frees the
// session first and closes the socket last, so libssh2 never writes to a closed descriptor.
class SshSession {
 public:
  ~SshSession();
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  LIBSSH2_SESSION* raw() const { return session_; }
  // The library's own authenticated-state query; a dead connection still answers true.
  bool authenticated() const;
  // The session's last error as libssh2 reports it, with `rc` as the number when given.
  Libssh2Error last_error(int rc = 0) const;

 private:
  friend struct SshSessionFactory;
  SshSession(TcpSocket fd, LIBSSH2_SESSION* s) : fd_(std::move(fd)), session_(s) {}
  TcpSocket fd_;                        // declared first: closed after the session is freed
  LIBSSH2_SESSION* session_ = nullptr;  // owned; freed in the destructor
};

struct ConnectOptions {
  // Empty: the known_hosts file the OpenSSH client of this user reads and extends.
  std::string known_hosts_path;
  // Empty: the machine-wide known_hosts file the OpenSSH client reads as well. Only read.
  std::string global_known_hosts_path;
};

enum class KnownHostCheck {
  Match,            // recorded with this key
  NotRecorded,      // the host has no entry of any key type: trust on first use
  Changed,          // the host is recorded, and with no key equal to the offered one
  UnsupportedType,  // a host key type known_hosts cannot hold
  Failed,           // the check itself failed
};

// Checks the host key `key` (raw, of libssh2 host key type `hostkey_type`) offered under the
// known_hosts name `name` against `known_hosts_text`, the OpenSSH file's content. `s` is any
// libssh2 session (it lends its allocator); nothing is connected or written.
KnownHostCheck check_known_host(LIBSSH2_SESSION* s, const std::string& known_hosts_text,
                                const std::string& name, const char* key, std::size_t key_len,
                                int hostkey_type);

// Opens and authenticates one session for the operation named by `label` ("upload", ...).
// Handshake and host-key failures carry the stage "{label}_handshake", authentication failures
// "{label}_auth". The password is never written anywhere.
AppResult<std::unique_ptr<SshSession>> open_ssh_session(const ConnectionInfo& info,
                                                        const std::string& label,
                                                        const ConnectOptions& opts = {});

// The library needs one global initialisation before its first use from any thread.
void ensure_libssh2_initialised();

}  // namespace quon
