// The proof the backend gives the page (the credentials it accepts are the policy's:
// browser_policy_test.cpp).
#include "shell/browser/page_auth.h"

#include <gtest/gtest.h>

namespace quon {
namespace {

const std::string kToken(64, 'a');
const std::string kNonce = "0123456789abcdef0123456789abcdef";

TEST(PageAuth, HmacMatchesTheStandardVectors) {
  // RFC 4231, test cases 1 and 2.
  EXPECT_EQ(hmac_sha256_hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(PageAuth, ProofIsAnHmacOfTheNonceUnderTheToken) {
  auto proof = backend_proof(kToken, kNonce);
  ASSERT_TRUE(proof);
  EXPECT_EQ(*proof, hmac_sha256_hex(kToken, "quon-ssh backend proof:" + kNonce));
  // Another token or another nonce gives another proof.
  EXPECT_NE(*proof, *backend_proof(std::string(64, 'b'), kNonce));
  EXPECT_NE(*proof, *backend_proof(kToken, std::string(32, 'f')));
  // The request key, which a stranger on the port may have seen, is not a proof for any nonce.
  EXPECT_NE(*proof, page_request_key(kToken));
}

TEST(PageAuth, OnlyHexNoncesOfSaneLengthAreAnswered) {
  struct Case {
    std::string nonce;
    bool ok;
  };
  const Case cases[] = {
      {std::string(32, '0'), true},
      {std::string(128, 'f'), true},
      {std::string(31, '0'), false},
      {std::string(129, '0'), false},
      {std::string(32, 'A'), false},
      {std::string(31, '0') + "g", false},
      {"", false},
      {std::string(30, '0') + "\n\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_nonce(c.nonce), c.ok) << c.nonce;
    EXPECT_EQ(backend_proof(kToken, c.nonce).has_value(), c.ok) << c.nonce;
  }
}

TEST(PageAuth, HelloFrameCarriesTheProof) {
  EXPECT_EQ(hello_frame("ab12"), R"({"hello":{"proof":"ab12"}})");
}

}  // namespace
}  // namespace quon
