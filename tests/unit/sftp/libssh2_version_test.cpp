// The libssh2 the program is linked with. Debian 12's own 1.10 cannot sign RSA logins with
// rsa-sha2 (OpenSSH 8.8 and later refuse them), knows no OpenSSH certificates and has no strict
// key exchange: a build that picks it up again, or its header beside the newer library, fails here.
#include <libssh2.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace {

struct SessionFree {
  void operator()(LIBSSH2_SESSION* s) const { libssh2_session_free(s); }
};

std::array<int, 3> parse_version(std::string_view text) {
  std::array<int, 3> out{-1, -1, -1};
  std::istringstream in{std::string(text)};
  char dot = 0;
  in >> out[0] >> dot >> out[1] >> dot >> out[2];
  return out;
}

TEST(Libssh2Build, LinksRelease1_11_1OrNewer) {
  EXPECT_GE(LIBSSH2_VERSION_NUM, 0x010b01) << "header " << LIBSSH2_VERSION;
  const char* linked = libssh2_version(0);
  ASSERT_NE(linked, nullptr);
  const std::array<int, 3> want{1, 11, 1};
  EXPECT_GE(parse_version(linked), want) << "linked " << linked;
  // The header compiled against and the library linked are the same release.
  EXPECT_STREQ(linked, LIBSSH2_VERSION);
}

// What the newer release brings shows in the methods a session can offer; none of them is in 1.10.
// zlib is offered only when the library was built with it, and only to a session that asks for
// compression.
TEST(Libssh2Build, OffersStrictKexCertificatesAndCompression) {
  ASSERT_EQ(libssh2_init(0), 0);
  std::unique_ptr<LIBSSH2_SESSION, SessionFree> session(libssh2_session_init());
  ASSERT_TRUE(session);
  ASSERT_EQ(libssh2_session_flag(session.get(), LIBSSH2_FLAG_COMPRESS, 1), 0);
  struct Case {
    int method;
    const char* name;
  };
  const Case cases[] = {
      {LIBSSH2_METHOD_KEX, "kex-strict-c-v00@openssh.com"},
      {LIBSSH2_METHOD_HOSTKEY, "rsa-sha2-256-cert-v01@openssh.com"},
      {LIBSSH2_METHOD_HOSTKEY, "ssh-ed25519-cert-v01@openssh.com"},
      {LIBSSH2_METHOD_COMP_CS, "zlib@openssh.com"},
  };
  for (const Case& c : cases) {
    const char** algs = nullptr;
    const int n = libssh2_session_supported_algs(session.get(), c.method, &algs);
    ASSERT_GT(n, 0) << "method " << c.method;
    bool found = false;
    for (int i = 0; i < n; ++i) found = found || std::string_view(algs[i]) == c.name;
    libssh2_free(session.get(), static_cast<void*>(algs));
    EXPECT_TRUE(found) << c.name << " is not offered";
  }
}

}  // namespace
