#pragma once
// The page's login fields as the commands take them: the name of a way to log in, and a jump
// chain ({host, port, username, password?, authMethod, keyPath?, passphrase?, alias?} each,
// outermost first).
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "ssh/connection_info.h"

namespace quon {

// The reader's detail text when `v` is not a jump chain; for an ArgSpec's check.
std::optional<std::string> check_jump_chain(const Json& v);
// A checked jump chain as hops; null is no jumps.
std::vector<JumpHop> jump_chain_from(const Json& v);

// The reader's detail text when `v` is not one of the ways to log in.
std::optional<std::string> check_auth_method(const Json& v);

}  // namespace quon
