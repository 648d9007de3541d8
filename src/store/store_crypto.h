#pragma once
// The store's cryptography, all from OpenSSL libcrypto: random bytes from the OS source, standard
// base64 and AES-256-GCM.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/app_error.h"

namespace quon::store {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// `n` bytes from the cryptographically strong random source; Crypto when it cannot deliver.
AppResult<Bytes> random_bytes(std::size_t n);

// Standard alphabet, padded with "=".
std::string base64_encode(const Bytes& data);

// Standard alphabet with the canonical padding and no white space; anything else (missing or
// extra "=", stray bits in the last symbol) is refused, so one key has exactly one text.
std::optional<Bytes> base64_decode(std::string_view text);

struct Sealed {
  Bytes nonce;
  Bytes cipher_and_tag;  // ciphertext followed by the 16-byte tag
};

// AES-256-GCM with a fresh 96-bit nonce and no additional data. `key` must be 32 bytes.
AppResult<Sealed> seal(const Bytes& key, std::string_view plaintext);

// The inverse of seal; nothing in the backend needs it but the tests that check what was written.
AppResult<std::string> open_sealed(const Bytes& key, const Sealed& sealed);

}  // namespace quon::store
