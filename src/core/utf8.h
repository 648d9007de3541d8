#pragma once
#include <string>
#include <string_view>

namespace quon {

// Copies `in`, replacing every invalid UTF-8 sequence with U+FFFD (one per maximal invalid
// subpart, the way lossy decoders in the major runtimes do).
std::string to_valid_utf8(std::string_view in);

// Length of the longest prefix of `in` that does not end inside an incomplete but so far valid
// multi-byte sequence; a terminal reader keeps the rest for its next read.
std::size_t complete_utf8_prefix(std::string_view in);

}  // namespace quon
