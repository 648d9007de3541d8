/*
 * Turns bytes into valid UTF-8, carrying a split character between calls.
 */
#include "terminal/utf8_stream.h"

#include "core/utf8.h"

namespace quon {

std::string Utf8Stream::push(std::string_view bytes) {
  carry_.append(bytes);
  // E2 82 gives empty text; AC next completes the euro sign.
  const std::size_t n = complete_utf8_prefix(carry_);
  std::string text = to_valid_utf8(std::string_view(carry_).substr(0, n));
  carry_.erase(0, n);
  return text;
}

std::string Utf8Stream::finish() {
  std::string text = to_valid_utf8(carry_);
  carry_.clear();
  return text;
}

}  // namespace quon
