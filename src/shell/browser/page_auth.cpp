/*
 * Makes the random launch token and derives two values from it by HMAC-SHA256: a request key that
 * is fixed for the launch, and a proof that changes with the nonce. Their differing input texts
 * keep one from serving as the other. A proof is then wrapped as JSON for the page.
 */
#include "shell/browser/page_auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "events/events.h"
#include "shell/browser/browser_shell.h"

namespace quon {

// The token rules of browser mode, shared by its GLib and its Asio form.
std::string make_token() {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) std::abort();  // no randomness: refuse to serve at all
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    // High half first: 0xa7 becomes "a7", so 32 bytes give 64 digits.
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[mac[i] >> 4];
    out += hex[mac[i] & 15];
  }
  return out;
}

std::string page_request_key(std::string_view token) {
  // The key is the token's text, not the bytes its digits spell; both ends must agree on that.
  return hmac_sha256_hex(token, "quon-ssh request key");
}

bool valid_nonce(std::string_view nonce) {
  if (nonce.size() < 32 || nonce.size() > 128) return false;
  for (char c : nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> backend_proof(std::string_view token, std::string_view nonce) {
  // Checked before hashing, so only bounded lower-case hex ever follows the prefix.
  if (!valid_nonce(nonce)) return std::nullopt;
  return hmac_sha256_hex(token, "quon-ssh backend proof:" + std::string(nonce));
}

std::string hello_frame(const std::string& proof) {
  Json frame = {{"hello", {{"proof", proof}}}};
  return frame.dump();
}

}  // namespace quon
