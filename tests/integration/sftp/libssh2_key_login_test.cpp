// The linked libssh2 logs in with RSA keys and OpenSSH user certificates against this machine's
// sshd. OpenSSH 8.8 and later refuse RSA signatures made with SHA-1 ("ssh-rsa"), the only kind
// Debian 12's libssh2 1.10 makes, so these logins fail with it and pass with 1.11.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include "harness/test_sshd.h"

namespace quon::test {
namespace {

struct SessionFree {
  void operator()(LIBSSH2_SESSION* s) const {
    libssh2_session_disconnect(s, "done");
    libssh2_session_free(s);
  }
};

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Socket& operator=(Socket&&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

Socket connect_loopback(std::uint16_t port) {
  Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (s.fd() >= 0 && ::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    return Socket(-1);
  }
  return s;
}

std::string last_error(LIBSSH2_SESSION* s) {
  char* msg = nullptr;
  const int code = libssh2_session_last_error(s, &msg, nullptr, 0);
  return std::to_string(code) + " " + (msg ? msg : "");
}

bool keygen(const std::string& args) {
  return run_shell("ssh-keygen -q " + args + " >/dev/null 2>&1") == 0;
}

TEST(Libssh2KeyLogin, RsaKeyAndRsaCertificateLogIn) {
  TempDir dir;
  const std::string d = dir.path();
  // "plain" is listed in the authorized keys; "certified" is not, and gets in only through its
  // certificate, signed by a CA the server trusts.
  ASSERT_TRUE(keygen("-t rsa -b 3072 -N '' -f " + d + "/plain"));
  ASSERT_TRUE(keygen("-t rsa -b 3072 -N '' -f " + d + "/certified"));
  ASSERT_TRUE(keygen("-t ed25519 -N '' -f " + d + "/ca"));
  ASSERT_TRUE(keygen("-s " + d + "/ca -I quon-test -n " + TestSshd::user() + " -V -5m:+1h " + d +
                     "/certified.pub"));
  {
    std::ifstream in(d + "/plain.pub");
    std::ofstream out(d + "/authorized_keys");
    out << in.rdbuf();
  }
  // sshd reads the authorized keys as the test account, which must be able to reach them.
  ::chmod(d.c_str(), 0755);
  ::chmod((d + "/authorized_keys").c_str(), 0644);

  // The harness turns key logins off before these lines, and the first value of a keyword wins:
  // a Match block overrides it. StrictModes would refuse a file under the world-writable /tmp.
  SshdOptions opts;
  opts.extra_config = "StrictModes no\nTrustedUserCAKeys " + d + "/ca.pub\nAuthorizedKeysFile " +
                      d + "/authorized_keys\nMatch User " + TestSshd::user() +
                      "\n  PubkeyAuthentication yes\n";
  std::string why;
  auto sshd = TestSshd::start(opts, &why);
  if (!sshd) GTEST_SKIP() << "sshd harness unavailable: " << why;
  ASSERT_EQ(libssh2_init(0), 0);

  struct Case {
    const char* name;
    std::string public_key;
    std::string private_key;
  };
  const Case cases[] = {
      {"RSA key", d + "/plain.pub", d + "/plain"},
      {"RSA key with a user certificate", d + "/certified-cert.pub", d + "/certified"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Socket sock = connect_loopback(sshd->port());
    ASSERT_GE(sock.fd(), 0);
    std::unique_ptr<LIBSSH2_SESSION, SessionFree> s(libssh2_session_init());
    ASSERT_TRUE(s);
    libssh2_session_set_timeout(s.get(), 10000);
    ASSERT_EQ(libssh2_session_handshake(s.get(), sock.fd()), 0) << last_error(s.get());
    const std::string user = TestSshd::user();
    const int rc = libssh2_userauth_publickey_fromfile_ex(
        s.get(), user.c_str(), static_cast<unsigned>(user.size()), c.public_key.c_str(),
        c.private_key.c_str(), "");
    EXPECT_EQ(rc, 0) << last_error(s.get());
    EXPECT_EQ(libssh2_userauth_authenticated(s.get()), 1);
  }
}

}  // namespace
}  // namespace quon::test
