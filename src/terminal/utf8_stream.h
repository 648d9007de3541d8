#pragma once
#include <string>
#include <string_view>

namespace quon {

// Decodes a byte stream read in pieces. A character whose bytes straddle two reads is kept back
// and completed by the next read instead of turning into replacement characters; truly invalid
// bytes become U+FFFD.
class Utf8Stream {
 public:
  std::string push(std::string_view bytes);
  // The end of the stream: an unfinished character left over becomes U+FFFD.
  std::string finish();

 private:
  std::string carry_;
};

}  // namespace quon
