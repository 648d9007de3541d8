#pragma once
#include <string>

namespace quon {

// A random version-4 UUID in lower-case hyphenated text (36 characters), from the operating
// system's cryptographic random source. Names every remote and local terminal.
std::string make_session_id();

}  // namespace quon
