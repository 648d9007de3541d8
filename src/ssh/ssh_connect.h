#pragma once
// The libssh2 connection routine of the remote-file commands: resolve, connect (through jump
// hosts, each reached over a channel of the one before), handshake, check every host key against
// the OpenSSH known_hosts files, authenticate by password, key file, agent or as the user's
// OpenSSH config says.
//
// Any thread; the routine blocks its caller and takes no lock.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "events/app_error.h"
#include "ssh/classify.h"
#include "ssh/connection_info.h"
#include "ssh/host_keys.h"
#include "ssh/tcp_socket.h"

typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;

namespace quon {

class ChannelRelay;

// An authenticated libssh2 session together with what it speaks over: a TCP socket, or one end of
// a socket pair whose other end a relay carries through the jump host's session. Releasing it
// frees the session first, closes the socket next and stops the relay (and with it the jump's
// session) last, so libssh2 never writes to a closed descriptor and the goodbye reaches the peer.
class SshSession {
 public:
  ~SshSession();
  SshSession(const SshSession&) = delete;
  SshSession& operator=(const SshSession&) = delete;

  LIBSSH2_SESSION* raw() const { return session_; }
  TcpSocket::Native socket() const { return fd_.get(); }
  // The library's own authenticated-state query; a dead connection still answers true.
  bool authenticated() const;
  // The session's last error as libssh2 reports it, with `rc` as the number when given.
  Libssh2Error last_error(int rc = 0) const;

 private:
  friend struct SshSessionFactory;
  SshSession(std::unique_ptr<ChannelRelay> upstream, TcpSocket fd, LIBSSH2_SESSION* s);
  std::unique_ptr<ChannelRelay> upstream_;  // declared first: stopped after the socket closes
  TcpSocket fd_;                            // closed after the session is freed
  LIBSSH2_SESSION* session_ = nullptr;      // owned; freed in the destructor
  bool greeted_ = false;                    // the handshake is done
};

struct ConnectOptions {
  // Empty: the known_hosts file the OpenSSH client of this user reads.
  std::string known_hosts_path;
  // Empty: the machine-wide known_hosts file the OpenSSH client reads as well. Only read.
  std::string global_known_hosts_path;
  // Empty: the OpenSSH client's own config files; else the one file `ssh -F` would read.
  std::string ssh_config_path;
  // Empty: the agent the OpenSSH client would ask (SSH_AUTH_SOCK).
  std::string agent_socket;
};

KnownHostsFiles known_hosts_files(const ConnectOptions& opts);

// Opens and authenticates one session for the operation named by `label` ("upload", ...).
// Handshake and host-key failures carry the stage "{label}_handshake", authentication failures
// "{label}_auth", a channel a jump host could not open "{label}_jump"; failures at a jump host
// name it. A host whose key is not recorded is never logged in to ("HOST_KEY_UNKNOWN"): the page
// shows the key and records it first. Passwords and passphrases are never written anywhere.
AppResult<std::unique_ptr<SshSession>> open_ssh_session(const ConnectionInfo& info,
                                                        const std::string& label,
                                                        const ConnectOptions& opts = {});

// The key a server offers and what the known_hosts files say of it. Through jump hosts, every hop
// on the way must be known and logs in; the first one that is not known is the one answered for.
struct HostKeyProbe {
  // The host the answer is about as the known_hosts files name it: for a config alias its
  // HostName and Port, for a hop not yet known that hop.
  std::string host;
  std::uint16_t port = 22;
  std::string knownHostsName;
  KnownHostCheck check = KnownHostCheck::Failed;  // Match, NotRecorded or Changed
  std::string keyType;                            // "ssh-ed25519", ...
  std::string fingerprint;                        // "SHA256:..."
  std::string key;                                // the blob, base64
  std::optional<KnownHostEntry> recorded;         // for Changed: the old line
};
AppResult<HostKeyProbe> probe_host_key(const ConnectionInfo& target, const ConnectOptions& opts);

// The known_hosts name a server or config alias is checked under: a config alias is resolved
// (its HostKeyAlias, or its HostName and Port).
AppResult<std::string> host_key_name_of(const ConnectionInfo& target, const ConnectOptions& opts);

}  // namespace quon
