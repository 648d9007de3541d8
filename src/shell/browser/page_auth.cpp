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
  return hmac_sha256_hex(token, "quon-ssh request key");
}

namespace {
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}
}  // namespace

bool credential_matches(std::string_view given, std::string_view token) {
  if (token.empty()) return false;
  const bool is_token = same(given, token);
  const bool is_key = same(given, page_request_key(token));
  return is_token | is_key;
}

bool valid_nonce(std::string_view nonce) {
  if (nonce.size() < 32 || nonce.size() > 128) return false;
  for (char c : nonce) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string> backend_proof(std::string_view token, std::string_view nonce) {
  if (!valid_nonce(nonce)) return std::nullopt;
  return hmac_sha256_hex(token, "quon-ssh backend proof:" + std::string(nonce));
}

std::string hello_frame(const std::string& proof) {
  Json frame = {{"hello", {{"proof", proof}}}};
  return frame.dump();
}

}  // namespace quon
