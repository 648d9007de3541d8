/*
 * Validates the login fields that arrive as JSON and turns a jump chain into JumpHop values. The
 * check functions return an error text, or nullopt when the value is fine. jump_chain_from reports
 * no errors itself, so it must run only on a value that check_jump_chain has passed.
 */
#include "ssh/login_args.h"

#include "commands/args.h"

namespace quon {
namespace {

// More hops than a route may hold are refused before any work.
constexpr std::size_t kMaxJumps = 8;

std::optional<std::string> check_hop(const Json& hop) {
  if (!hop.is_object()) return type_detail(hop, "a map");
  for (const char* key : {"host", "username"}) {
    auto it = hop.find(key);
    if (it == hop.end()) return std::string("missing field `") + key + "`";
    if (auto d = check_text(*it)) return "field `" + std::string(key) + "`: " + *d;
  }
  auto port = hop.find("port");
  if (port == hop.end()) return std::string("missing field `port`");
  if (auto d = check_small_int(*port)) return "field `port`: " + *d;
  // Optional fields may be absent or null, and text_or_empty later reads both as an empty string.
  for (const char* key : {"password", "keyPath", "passphrase", "alias"}) {
    auto it = hop.find(key);
    if (it == hop.end() || it->is_null()) continue;
    if (auto d = check_text(*it)) return "field `" + std::string(key) + "`: " + *d;
  }
  auto method = hop.find("authMethod");
  if (method != hop.end() && !method->is_null()) {
    if (auto d = check_auth_method(*method)) return "field `authMethod`: " + *d;
  }
  return std::nullopt;
}

std::string text_or_empty(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> check_auth_method(const Json& v) {
  if (auto d = check_text(v)) return d;
  // get_ref throws on a value that is not a string, so check_text has to come first.
  if (!auth_method_from_name(v.get_ref<const std::string&>()))
    return "unknown variant " + v.dump() + ", expected one of `password`, `key`, `agent`, `config`";
  return std::nullopt;
}

std::optional<std::string> check_jump_chain(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_array()) return type_detail(v, "a sequence");
  // Eight hops pass and a ninth is refused before any hop is looked at.
  if (v.size() > kMaxJumps) return "跳板机设置形成了循环";
  for (const auto& hop : v) {
    if (auto d = check_hop(hop)) return d;
  }
  return std::nullopt;
}

std::vector<JumpHop> jump_chain_from(const Json& v) {
  std::vector<JumpHop> out;
  if (!v.is_array()) return out;
  for (const auto& hop : v) {
    JumpHop h;
    h.host = text_or_empty(hop, "host");
    // Relies on the earlier check: at() throws without a port, and the cast keeps only 16 bits, so
    // 65558 would turn into 22.
    h.port = static_cast<std::uint16_t>(hop.at("port").get<std::uint64_t>());
    h.username = text_or_empty(hop, "username");
    h.password = text_or_empty(hop, "password");
    h.keyPath = text_or_empty(hop, "keyPath");
    h.passphrase = text_or_empty(hop, "passphrase");
    h.alias = text_or_empty(hop, "alias");
    h.authMethod =
        auth_method_from_name(text_or_empty(hop, "authMethod")).value_or(AuthMethod::Password);
    // An alias overrides whatever method was sent: a hop with authMethod "key" and an alias
    // becomes Config, though its other fields stay filled in.
    if (!h.alias.empty()) h.authMethod = AuthMethod::Config;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace quon
