#pragma once
// Argument conversion for commands. Each command declares its keys and types; the dispatcher
// converts them in that order before the body runs, so a body only ever sees valid values.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quon {

enum class ArgType {
  Text,           // a JSON string
  OptionalText,   // a string, null, or absent
  TextList,       // an array of strings
  SmallInt,       // an integer 0..65535
  Object,         // checked further by the ArgSpec's own `check`
  Value,          // any JSON value, checked by the ArgSpec's own `check`
  OptionalValue,  // the same, or null, or absent
};

struct ArgSpec {
  std::string key;
  ArgType type;
  // For Object: returns the reader's detail text when the value does not fit.
  std::function<std::optional<std::string>(const Json&)> check = {};
};

// Who made a call. Terminals are tied to the page that opened them, so that they end when it
// goes away for good.
struct Caller {
  // The page's id; empty for a call from no page (in-process callers such as tests).
  std::string page;
};

// The converted arguments of one call, and who made it.
class Args {
 public:
  const std::string& text(const std::string& key) const;
  std::optional<std::string> opt_text(const std::string& key) const;
  std::vector<std::string> texts(const std::string& key) const;
  std::uint16_t small_int(const std::string& key) const;
  const Json& object(const std::string& key) const;
  // An Object, Value or OptionalValue as it came; null for an OptionalValue that did not.
  const Json& value(const std::string& key) const;

  const Caller& caller() const { return caller_; }

  void put(const std::string& key, Json v) { values_[key] = std::move(v); }
  void set_caller(Caller c) { caller_ = std::move(c); }

 private:
  Json values_ = Json::object();
  Caller caller_;
};

// Converts `raw` by `specs`; the failure is the full text answered to the page.
Result<Args, std::string> convert_args(const std::string& command,
                                       const std::vector<ArgSpec>& specs, const Json& raw);

// "invalid type: <what>, expected <expected>" in the wording of the JSON reader.
std::string type_detail(const Json& v, const std::string& expected);

// Reader details for the common field types, shared with Object checks.
std::optional<std::string> check_text(const Json& v);
std::optional<std::string> check_small_int(const Json& v);

}  // namespace quon
