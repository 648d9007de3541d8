#pragma once
// Version-4 UUIDs for server ids, and the parser that checks ids coming from the page.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "events/app_error.h"

namespace quon::store {

using UuidBytes = std::array<std::uint8_t, 16>;

// A random version-4 UUID from the OS random source.
AppResult<UuidBytes> new_uuid_v4();

// Accepts the usual text forms: 32 hex digits, hyphenated 8-4-4-4-12, the hyphenated form in
// braces, or with a "urn:uuid:" prefix; hex digits in either case. The failure is a readable
// detail such as "invalid length: expected length 32 for simple format, found 3".
Result<UuidBytes, std::string> parse_uuid(std::string_view text);

// Lower-case hyphenated text.
std::string format_uuid(const UuidBytes& b);

}  // namespace quon::store
