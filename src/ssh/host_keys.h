#pragma once
// Host keys as the OpenSSH client keeps them: the user's known_hosts file and the machine-wide
// one, read as one list; fingerprints as ssh-keygen prints them; entries recorded hashed in the
// user's file and removed from it one line at a time. The libssh2 connection routine checks a
// server against these, and the page's host-key dialogs show and change them through commands.
//
// Any thread; nothing here takes a lock. Two writers of one known_hosts file at the same moment
// are the user's ssh client and us, as with two ssh clients.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "events/app_error.h"

typedef struct _LIBSSH2_SESSION LIBSSH2_SESSION;

namespace quon {

// Where the known hosts are read from; empty fields mean the OpenSSH client's own files.
struct KnownHostsFiles {
  std::string user;    // read and written
  std::string system;  // only read
};
// The files `files` names, with the OpenSSH client's defaults filled in.
KnownHostsFiles resolve_known_hosts_files(const KnownHostsFiles& files);

// The name the ssh client files a server under: the bare host for port 22, "[host]:port" else.
std::string known_hosts_name(const std::string& host, std::uint16_t port);

// "SHA256:" and the base64 of the SHA-256 of the key blob without its padding, as
// `ssh-keygen -l` prints it.
std::string host_key_fingerprint(std::string_view blob);
// The key type named inside the blob ("ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", ...); empty
// when the blob does not start with a name.
std::string host_key_type_name(std::string_view blob);

std::string encode_base64(std::string_view bytes);
// Padded base64 (white space allowed around it); nullopt for anything else.
std::optional<std::string> decode_base64(std::string_view text);

enum class KnownHostCheck {
  Match,            // recorded with this key
  NotRecorded,      // the host has no entry of any key type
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

// One line of a known_hosts file, counted from 1, and the fingerprint of the key it records.
struct KnownHostEntry {
  std::string file;
  std::size_t line = 0;
  std::string fingerprint;
};

struct HostKeyStatus {
  KnownHostCheck check = KnownHostCheck::Failed;
  // For Changed: the first line, user's file first, that records the name with another key.
  std::optional<KnownHostEntry> recorded;
};

// The key `blob` offered under `name`, looked up in both files as one list, as the ssh client
// does: a match in either passes, a host recorded in either with other keys only has changed.
// A missing or unreadable file reads as empty.
HostKeyStatus look_up_host_key(const KnownHostsFiles& files, const std::string& name,
                               std::string_view blob);

// Records `blob` for `name` in the user's file, hashed, as a new line at its end. A key already
// recorded is left as it is; a host recorded with another key is refused (its old line must go
// first), and so is a key type known_hosts cannot hold.
AppResult<void> record_host_key(const KnownHostsFiles& files, const std::string& name,
                                std::string_view blob);

// Removes line `line` of `file`, which must be the user's file and must record `name`; every other
// byte of the file stays as it was.
AppResult<void> forget_host_key(const KnownHostsFiles& files, const std::string& name,
                                const std::string& file, std::size_t line);

// The library needs one global initialisation before its first use from any thread.
void ensure_libssh2_initialised();

}  // namespace quon
