/*
 * Checks a call's raw JSON against a command's declared keys and gives the body typed access to
 * the result. convert_args() walks the specs in order and stops at the first failure, whose text
 * names the key and the command. Values that pass are stored unchanged as JSON, so the getters of
 * Args rely on those checks, and each getter must match the type its key was declared with.
 */
#include "commands/args.h"

namespace quon {
namespace {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid(const std::string& key, const std::string& command, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

}  // namespace

std::string type_detail(const Json& v, const std::string& expected) {
  return "invalid type: " + describe(v) + ", expected " + expected;
}

std::optional<std::string> check_text(const Json& v) {
  if (v.is_string()) return std::nullopt;
  return type_detail(v, "a string");
}

std::optional<std::string> check_small_int(const Json& v) {
  if (v.is_number_unsigned() || v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // Unsigned values above 65535 all become 65536, so the range test refuses them without
    // depending on how a number too large for int64 converts. The message still prints the
    // original value.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > 65535) n = 65536;
    if (n >= 0 && n <= 65535) return std::nullopt;
    return "invalid value: integer `" + v.dump() + "`, expected u16";
  }
  return type_detail(v, "u16");
}

Result<Args, std::string> convert_args(const std::string& command,
                                       const std::vector<ArgSpec>& specs, const Json& raw) {
  Args out;
  static const Json kEmpty = Json::object();
  // Anything but an object counts as an empty one: optional keys are skipped, and the first
  // required key is reported as missing.
  const Json& obj = raw.is_object() ? raw : kEmpty;
  for (const auto& spec : specs) {
    auto it = obj.find(spec.key);
    const bool present = it != obj.end();
    if (spec.type == ArgType::OptionalValue) {
      // Null is dropped like an absent key and never reaches the check, so value() answers null
      // for both.
      if (!present || it->is_null()) continue;
      if (spec.check) {
        if (auto d = spec.check(*it)) return fail(invalid(spec.key, command, *d));
      }
      out.put(spec.key, *it);
      continue;
    }
    if (spec.type == ArgType::OptionalText) {
      if (!present || it->is_null()) continue;
      if (auto d = check_text(*it)) return fail(invalid(spec.key, command, *d));
      out.put(spec.key, *it);
      continue;
    }
    if (!present) {
      return fail(
          invalid(spec.key, command, "command " + command + " missing required key " + spec.key));
    }
    const Json& v = *it;
    std::optional<std::string> detail;
    switch (spec.type) {
      case ArgType::Text:
        detail = check_text(v);
        break;
      case ArgType::SmallInt:
        detail = check_small_int(v);
        break;
      case ArgType::TextList:
        if (!v.is_array()) {
          detail = type_detail(v, "a sequence");
        } else {
          // The first element that is no string is reported by its own type: ["a", 5] fails with
          // "invalid type: integer `5`, expected a string".
          for (const auto& e : v) {
            if (!e.is_string()) {
              detail = type_detail(e, "a string");
              break;
            }
          }
        }
        break;
      case ArgType::Object:
        if (!v.is_object()) {
          detail = type_detail(v, "a map");
        } else if (spec.check) {
          detail = spec.check(v);
        }
        break;
      case ArgType::Value:
        if (spec.check) detail = spec.check(v);
        break;
      // Both optional types were dealt with before the switch and cannot arrive here.
      case ArgType::OptionalText:
      case ArgType::OptionalValue:
        break;
    }
    if (detail) return fail(invalid(spec.key, command, *detail));
    out.put(spec.key, v);
  }
  return out;
}

const std::string& Args::text(const std::string& key) const {
  // at() throws for a key that was never stored, which run_command() turns into a failure answer.
  // The reference points into this Args and must not outlive it.
  return values_.at(key).get_ref<const std::string&>();
}

std::optional<std::string> Args::opt_text(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> Args::texts(const std::string& key) const {
  return values_.at(key).get<std::vector<std::string>>();
}

std::uint16_t Args::small_int(const std::string& key) const {
  // The cast loses nothing for a key declared SmallInt, since check_small_int() let only 0 to
  // 65535 through.
  return static_cast<std::uint16_t>(values_.at(key).get<std::uint64_t>());
}

const Json& Args::object(const std::string& key) const {
  return values_.at(key);
}

const Json& Args::value(const std::string& key) const {
  // Static, so the reference returned for an absent key stays valid after the call.
  static const Json kNull;
  auto it = values_.find(key);
  return it == values_.end() ? kNull : *it;
}

}  // namespace quon
