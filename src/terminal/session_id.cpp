/*
 * Makes session names by drawing 16 random bytes, fixing the UUID version and variant bits, and
 * writing them as hex.
 */
#include "terminal/session_id.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace quon {

namespace {

// Without the random source no session can be named; there is nothing to fall back to.
void fill_random(std::uint8_t* out, std::size_t len) {
#ifdef _WIN32
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out, static_cast<ULONG>(len),
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    std::abort();
  }
#else
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::getrandom(out + got, len - got, 0);
    // A signal may interrupt the call before it yields bytes; that is retried, while other
    // failures abort.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
#endif
}

}  // namespace

std::string make_session_id() {
  std::array<std::uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  // The high nibble becomes the version, 4: 0xA7 turns into 0x47.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become 10, so this byte's first digit is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace quon
