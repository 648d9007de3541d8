#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace quon {

// One remote terminal's server, user and password, as the page passed them to ssh_connect.
// The remote-file commands copy it out of the session registry to open their own connections.
struct ConnectionInfo {
  std::string serverId;
  std::string host;
  std::string username;
  std::string password;
  std::uint16_t port = 22;
};

// Looks a remote terminal's ConnectionInfo up by session id (the registry provides it).
using ConnectionLookup = std::function<std::optional<ConnectionInfo>(const std::string& sessionId)>;

}  // namespace quon
