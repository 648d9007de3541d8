#include "core/utf8.h"

namespace quon {
namespace {

// Length of the valid sequence starting at s[i], 0 when invalid; `partial` is set when the
// bytes so far are a valid start that the input cut short.
std::size_t valid_seq(std::string_view s, std::size_t i, std::size_t& consumed_invalid,
                      bool& partial) {
  partial = false;
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    consumed_invalid = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k < need; ++k) {
    if (i + k >= s.size()) {
      partial = true;
      consumed_invalid = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      consumed_invalid = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

std::string to_valid_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t bad = 0;
    bool partial = false;
    std::size_t n = valid_seq(in, i, bad, partial);
    if (n) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

std::size_t complete_utf8_prefix(std::string_view in) {
  // Only the last three bytes can hold the start of a cut sequence.
  std::size_t start = in.size() > 3 ? in.size() - 3 : 0;
  for (std::size_t i = start; i < in.size(); ++i) {
    const auto b = static_cast<unsigned char>(in[i]);
    if ((b & 0xC0) == 0x80) continue;
    std::size_t bad = 0;
    bool partial = false;
    if (valid_seq(in, i, bad, partial) == 0 && partial) return i;
  }
  return in.size();
}

}  // namespace quon
