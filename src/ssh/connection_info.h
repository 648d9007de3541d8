#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quon {

// How a server logs in. Config leaves host, port, user and identities to the `Host` entry of
// ~/.ssh/config named by the host field.
enum class AuthMethod { Password, Key, Agent, Config };

// The page's names for the methods; an absent method is a password server.
inline std::optional<AuthMethod> auth_method_from_name(std::string_view name) {
  if (name == "password") return AuthMethod::Password;
  if (name == "key") return AuthMethod::Key;
  if (name == "agent") return AuthMethod::Agent;
  if (name == "config") return AuthMethod::Config;
  return std::nullopt;
}

inline const char* auth_method_name(AuthMethod m) {
  switch (m) {
    case AuthMethod::Key:
      return "key";
    case AuthMethod::Agent:
      return "agent";
    case AuthMethod::Config:
      return "config";
    case AuthMethod::Password:
      break;
  }
  return "password";
}

// One host to pass through on the way to the server. For a ~/.ssh/config alias, `alias` names it
// and the config decides host, port and user.
struct JumpHop {
  std::string host = {};
  std::uint16_t port = 22;
  std::string username = {};
  std::string password = {};  // never logged
  AuthMethod authMethod = AuthMethod::Password;
  std::string keyPath = {};
  std::string passphrase = {};  // of the key file; never logged
  std::string alias = {};
};

// One remote terminal's server, user and secrets, as the page passed them to ssh_connect.
// The remote-file commands copy it out of the session registry to open their own connections.
// The first five fields keep their order: callers build password servers by position.
struct ConnectionInfo {
  std::string serverId;
  std::string host;
  std::string username;
  std::string password;  // never logged
  std::uint16_t port = 22;
  // Given defaults of their own, so that building a password server by position names none of
  // these.
  AuthMethod authMethod = AuthMethod::Password;
  std::string keyPath = {};
  std::string passphrase = {};  // never logged
  // From the outermost hop to the last one before the server.
  std::vector<JumpHop> jumps = {};
};

// Looks a remote terminal's ConnectionInfo up by session id (the registry provides it).
using ConnectionLookup = std::function<std::optional<ConnectionInfo>(const std::string& sessionId)>;

}  // namespace quon
