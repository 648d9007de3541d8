// The known_hosts check of the libssh2 connection routine, on files written as the ssh client
// writes them: plain and hashed names, several key types per host.
#include <gtest/gtest.h>
#include <libssh2.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "harness/test_sshd.h"
#include "ssh/ssh_connect.h"

namespace quon {
namespace {

using test::run_shell;
using test::TempDir;

struct Key {
  std::string line;  // "type base64" as in a .pub file, without the comment
  std::string raw;   // the decoded blob, as libssh2 hands out a server's key
  int type = 0;      // LIBSSH2_HOSTKEY_TYPE_*
};

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Key make_key(const TempDir& dir, const std::string& name, const char* keygen_type, int type) {
  const std::string path = dir.path() + "/" + name;
  EXPECT_EQ(run_shell(std::string("ssh-keygen -q -t ") + keygen_type + " -N '' -f '" + path +
                      "' >/dev/null"),
            0);
  std::istringstream pub(slurp(path + ".pub"));
  std::string kind, b64;
  pub >> kind >> b64;
  std::string raw(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  EXPECT_GT(n, 0);
  raw.resize(static_cast<std::size_t>(n) - std::count(b64.begin(), b64.end(), '='));
  return Key{kind + " " + b64, raw, type};
}

struct SessionFree {
  void operator()(LIBSSH2_SESSION* s) const { libssh2_session_free(s); }
};

TEST(KnownHosts, AHostRecordedUnderAnyKeyTypeIsNeverNew) {
  TempDir dir;
  const Key ed = make_key(dir, "ed", "ed25519", LIBSSH2_HOSTKEY_TYPE_ED25519);
  const Key ed2 = make_key(dir, "ed2", "ed25519", LIBSSH2_HOSTKEY_TYPE_ED25519);
  const Key ec = make_key(dir, "ec", "ecdsa", LIBSSH2_HOSTKEY_TYPE_ECDSA_256);
  const std::string host = "[127.0.0.1]:2222";

  // The same file once more with hashed names, as Debian's ssh client writes it.
  auto hashed = [&](const std::string& text) {
    const std::string path = dir.path() + "/hashed";
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(run_shell("ssh-keygen -q -H -f '" + path + "' >/dev/null 2>&1"), 0);
    return slurp(path);
  };

  struct Case {
    const char* what;
    std::string file;
    const Key& offered;
    KnownHostCheck expected;
  } cases[] = {
      {"empty file", "", ec, KnownHostCheck::NotRecorded},
      {"same key", host + " " + ed.line + "\n", ed, KnownHostCheck::Match},
      {"other key of the same type", host + " " + ed.line + "\n", ed2, KnownHostCheck::Changed},
      {"recorded under ED25519, offers only ECDSA", host + " " + ed.line + "\n", ec,
       KnownHostCheck::Changed},
      {"hashed, recorded under ED25519, offers only ECDSA", hashed(host + " " + ed.line + "\n"), ec,
       KnownHostCheck::Changed},
      {"both types recorded, offers ECDSA",
       host + " " + ed.line + "\n" + host + " " + ec.line + "\n", ec, KnownHostCheck::Match},
      {"only another host recorded", "[127.0.0.1]:2223 " + ed.line + "\n", ec,
       KnownHostCheck::NotRecorded},
      {"the bare host is another name for another port", "127.0.0.1 " + ed.line + "\n", ec,
       KnownHostCheck::NotRecorded},
      {"unreadable lines around it",
       "garbage\n@cert-authority * " + ed2.line + "\n" + host + " " + ed.line + "\n", ec,
       KnownHostCheck::Changed},
  };
  ensure_libssh2_initialised();
  std::unique_ptr<LIBSSH2_SESSION, SessionFree> s(libssh2_session_init());
  ASSERT_TRUE(s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(check_known_host(s.get(), c.file, host, c.offered.raw.data(), c.offered.raw.size(),
                               c.offered.type),
              c.expected);
  }
}

}  // namespace
}  // namespace quon
