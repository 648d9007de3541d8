#include "store/uuid.h"

#include <algorithm>
#include <optional>

#include "store/store_crypto.h"

namespace quon::store {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, or 8-4-4-4-12 groups; nullopt when the text is neither.
std::optional<UuidBytes> parse_core(std::string_view s) {
  std::string digits;
  if (s.size() == 36) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const bool hyphen_slot = i == 8 || i == 13 || i == 18 || i == 23;
      if ((s[i] == '-') != hyphen_slot) return std::nullopt;
      if (!hyphen_slot) digits += s[i];
    }
  } else if (s.size() == 32) {
    digits = s;
  } else {
    return std::nullopt;
  }
  UuidBytes out{};
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = hex_value(digits[2 * i]);
    const int lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

// Why `text` is not a UUID, naming the first thing wrong: a character, the number of groups or
// the length of a group (or of the whole text, when it has no hyphens).
std::string explain(std::string_view text) {
  std::string_view s = text;
  std::size_t offset = 0;
  bool simple = true;
  constexpr std::string_view kUrn = "urn:uuid:";
  if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, s.size() - 2);
    offset = 1;
    simple = false;
  } else if (s.starts_with(kUrn)) {
    s = s.substr(kUrn.size());
    offset = kUrn.size();
    simple = false;
  }
  std::size_t hyphens = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '-') {
      ++hyphens;
    } else if (hex_value(c) < 0) {
      // Positions count from 1, in bytes of the whole text.
      std::string shown(1, c);
      for (std::size_t j = i + 1; j < s.size() && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80;
           ++j) {
        shown += s[j];  // the rest of a multi-byte character
      }
      return "invalid character: expected an optional prefix of `urn:uuid:` followed by "
             "[0-9a-fA-F-], found `" +
             shown + "` at " + std::to_string(i + offset + 1);
    }
  }
  if (hyphens == 0 && simple) {
    return "invalid length: expected length 32 for simple format, found " +
           std::to_string(s.size());
  }
  if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
  constexpr std::size_t kGroupLen[5] = {8, 4, 4, 4, 12};
  std::size_t group = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '-') {
      if (i - start != kGroupLen[group]) {
        return "invalid group length in group " + std::to_string(group) + ": expected " +
               std::to_string(kGroupLen[group]) + ", found " + std::to_string(i - start);
      }
      ++group;
      start = i + 1;
    }
  }
  // Right groups but the whole was still refused, e.g. a braced simple form.
  return "failed to parse a UUID";
}

}  // namespace

std::string format_uuid(const UuidBytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0xf];
  }
  return out;
}

AppResult<UuidBytes> new_uuid_v4() {
  auto r = random_bytes(16);
  if (!r.ok()) return fail(std::move(r.error()));
  UuidBytes b{};
  std::copy(r->begin(), r->end(), b.begin());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return b;
}

Result<UuidBytes, std::string> parse_uuid(std::string_view text) {
  std::string_view core = text;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    core = text.substr(1, 36);
  } else if (text.size() == 45 && text.starts_with("urn:uuid:")) {
    core = text.substr(9);
  } else if (text.size() != 32 && text.size() != 36) {
    return fail(explain(text));
  }
  if (auto b = parse_core(core)) return *b;
  return fail(explain(text));
}

}  // namespace quon::store
