/*
 * Wraps libcrypto so that failures come back as an AppResult or an empty optional. seal() draws a
 * nonce through random_bytes(), encrypts and appends the tag; open_sealed() splits that layout
 * again and returns the text only once the tag has matched. Both rely on the same key, nonce and
 * tag sizes. The base64 pair is independent of the cipher, and decoding uses encoding to check its
 * own result.
 */
#include "store/store_crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace quon::store {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* uc(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

AppResult<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  // RAND_bytes takes an int, so a larger count is refused before the cast could change it.
  if (n > INT_MAX || RAND_bytes(out.data(), static_cast<int>(n)) != 1)
    return fail(AppError::crypto());
  return out;
}

std::string base64_encode(const Bytes& data) {
  // Each started group of three bytes gives four characters, and EVP_EncodeBlock also writes a
  // closing NUL. A 32-byte key needs 4 * 11 + 1 = 45 bytes; the call returns 44 and the resize
  // drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  Bytes out(text.size() / 4 * 3);
  // EVP_DecodeBlock skips surrounding white space and counts padding as zero bytes.
  const int n = EVP_DecodeBlock(out.data(), uc(text), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // The count still includes padding: 44 characters ending in one "=" give 33 bytes, of which 32
  // are data.
  std::size_t len = static_cast<std::size_t>(n);
  if (text.ends_with("==")) {
    len -= 2;
  } else if (text.ends_with("=")) {
    len -= 1;
  }
  // A subtraction that went below zero would wrap to a huge length, which must not reach resize().
  if (len > out.size()) return std::nullopt;
  out.resize(len);
  // Whatever the lenient decoder let through (white space, "=" inside, non-zero trailing bits)
  // does not survive the round trip.
  if (base64_encode(out) != text) return std::nullopt;
  return out;
}

AppResult<Sealed> seal(const Bytes& key, std::string_view plaintext) {
  if (key.size() != kKeyBytes || plaintext.size() > INT_MAX) return fail(AppError::crypto());
  auto nonce = random_bytes(kNonceBytes);
  if (!nonce.ok()) return fail(std::move(nonce.error()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(AppError::crypto());
  Sealed s{std::move(nonce.value()), Bytes(plaintext.size() + kTagBytes)};
  int len = 0;
  int final_len = 0;
  // The nonce length is set before the nonce is handed over. GCM puts out as many bytes as it
  // takes in, so the tag goes right behind them: a 5-byte text fills 21 bytes. The tag can be
  // fetched only after the final call.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), s.nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), s.cipher_and_tag.data(), &len, uc(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), s.cipher_and_tag.data() + len, &final_len) != 1 ||
      static_cast<std::size_t>(len + final_len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          s.cipher_and_tag.data() + plaintext.size()) != 1) {
    return fail(AppError::crypto());
  }
  return s;
}

AppResult<std::string> open_sealed(const Bytes& key, const Sealed& sealed) {
  const auto& in = sealed.cipher_and_tag;
  if (key.size() != kKeyBytes || sealed.nonce.size() != kNonceBytes || in.size() < kTagBytes ||
      in.size() > INT_MAX) {
    return fail(AppError::crypto());
  }
  // The size check above keeps this from wrapping; an input of just 16 bytes is an empty text with
  // its tag.
  const std::size_t body = in.size() - kTagBytes;
  std::string out(body, '\0');
  Bytes tag(in.end() - kTagBytes, in.end());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(AppError::crypto());
  int len = 0;
  int final_len = 0;
  // The expected tag must be set before the final call, which compares it. Until that succeeds the
  // decrypted text is unverified, so a failure returns none of it.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), sealed.nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in.data(),
                        static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len,
                          &final_len) != 1) {
    return fail(AppError::crypto());
  }
  return out;
}

}  // namespace quon::store
