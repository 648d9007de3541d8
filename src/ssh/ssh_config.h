#pragma once
// The user's OpenSSH config as the client reads it: the `Host` names it lists (for the import
// dialog and to tell an unknown alias), and what `ssh -G` makes of one destination (for logins
// "as my OpenSSH config says", the file side's and the terminal's alike). The client itself
// resolves every destination, so both sides reach the same host the same way.
//
// Any thread; resolving blocks its caller while `ssh -G` runs.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/app_error.h"

namespace quon {

// ~/.ssh/config of the user's home folder, the file the client reads.
std::string user_ssh_config_path();

// The concrete names of the config's `Host` lines, `Include`d files followed where they stand
// (those that apply to every host: outside any block, or under `Host *` or `Match all`), in the
// order the client reads them and each name once. Patterns (with `*` or `?`) and negations
// (`!name`) name no single host and are left out. `config_file` empty: the user's own. A missing
// file lists nothing.
std::vector<std::string> config_host_aliases(const std::string& config_file);

// Whether `alias` is one of those names; the client compares host names without case.
bool config_has_alias(const std::string& config_file, const std::string& alias);

// "CONFIG_ALIAS_UNKNOWN": the text names the alias.
AppError alias_unknown(const std::string& alias);

// Why a text cannot be handed to the client as a destination: empty, a leading "-" (it would be
// read as an option), white space, control characters or "@" (another user or host than shown).
std::optional<std::string> unsafe_config_name(std::string_view name);

// What the client resolves for one destination.
struct ResolvedHost {
  std::string hostName;
  std::uint16_t port = 22;
  std::string user;
  // The identity files the client would offer, in its order, with "~" and the usual "%" tokens
  // expanded; only those that exist.
  std::vector<std::string> identityFiles;
  std::string proxyJump;     // empty: none
  std::string hostKeyAlias;  // empty: none; else the name known_hosts files the host under
  // IdentitiesOnly yes, or IdentityAgent none: the agent is not asked.
  bool agentOff = false;
};

// `ssh -G` for `host`, with `user` and `port` given as `-l` and `-p` when set (a ProxyJump hop
// names them). `config_file` empty: the client's own choice of files.
AppResult<ResolvedHost> resolve_destination(const std::string& config_file, const std::string& host,
                                            const std::string& user = {},
                                            std::optional<std::uint16_t> port = std::nullopt);

// One hop of a ProxyJump value: "[user@]host[:port]" or "ssh://[user@]host[:port]".
struct ProxyHop {
  std::string user;
  std::string host;
  std::optional<std::uint16_t> port;
};
// A ProxyJump value's hops, outermost first; fails for a text that is not one.
AppResult<std::vector<ProxyHop>> parse_proxy_jump(std::string_view value);

// "*" and "?" wildcards as OpenSSH patterns use them, the whole name matched.
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace quon
