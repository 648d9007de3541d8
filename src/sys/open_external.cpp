#include "sys/open_external.h"

#include <array>
#include <cctype>

namespace quon {

bool external_address(std::string_view uri) {
  // A scheme is a letter followed by letters, digits, "+", "-" or ".", up to the first colon.
  const auto colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    const bool ok =
        std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  static constexpr std::array<std::string_view, 4> kAllowed{"http", "https", "mailto", "tel"};
  for (auto allowed : kAllowed) {
    if (scheme == allowed) return true;
  }
  return false;
}

}  // namespace quon
