#pragma once
// One JSON type for the whole backend. Insertion order is kept because payloads, result rows and
// servers.json are specified with their keys in a fixed order.
#include <nlohmann/json.hpp>

namespace quon {
using Json = nlohmann::ordered_json;
}
