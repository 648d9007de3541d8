// The libssh2 connection routine against the real sshd and the fault server.
#include <pwd.h>
#include <unistd.h>

#include "sftp_fixture.h"

namespace quon::test {
namespace {

using ConnectTest = SftpTest;

TEST_F(ConnectTest, WrongPasswordEndsWithAuthFailed) {
  ConnectionInfo bad = info();
  bad.password = "not-the-password-7731";
  auto r = open_ssh_session(bad, "upload", pool_->connect_options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "AUTH_FAILED");
  EXPECT_EQ(r.error().display(), "账号或密码不正确");
}

// Only the page's host-key dialog records a key: the file side meets an unknown host with a
// refusal of its own and leaves the files alone, whatever the host.
TEST_F(ConnectTest, AnUnacceptedHostIsRefusedAndNothingIsRecorded) {
  std::filesystem::remove(known_hosts_);
  auto first = open_ssh_session(info(), "list_remote_dir", pool_->connect_options());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().code(), "HOST_KEY_UNKNOWN");
  EXPECT_EQ(first.error().display(), "主机密钥未被接受");
  EXPECT_FALSE(std::filesystem::exists(known_hosts_));

  ASSERT_TRUE(trust_host(sshd_->port(), pool_->connect_options()));
  const std::string recorded = read_file(known_hosts_);
  EXPECT_EQ(recorded.rfind("|1|", 0), 0u) << recorded;  // hashed, as the ssh client writes
  // The ssh client's own tool finds the entry under the name it would look for.
  const std::string name = "[127.0.0.1]:" + std::to_string(sshd_->port());
  EXPECT_EQ(
      run_shell("ssh-keygen -F '" + name + "' -f '" + known_hosts_ + "' | grep -q ' ssh-ed25519 '"),
      0);

  // Lines libssh2 cannot read must not hide the entries after them.
  const std::string with_noise =
      "# comment\n@cert-authority *.example ssh-ed25519 AAAA\n"
      "garbage line\n" +
      recorded;
  write_file(known_hosts_, with_noise);
  auto second = open_ssh_session(info(), "list_remote_dir", pool_->connect_options());
  ASSERT_TRUE(second.ok()) << second.error().display();
  EXPECT_TRUE((*second)->authenticated());
  EXPECT_EQ(read_file(known_hosts_), with_noise);  // matched, not appended again
}

// The ssh client writes hashed names into the known_hosts of the home folder in the password
// database; a host it met first must pass our check there without a second, plain entry.
TEST_F(ConnectTest, HostFirstMetBySshClientPassesTheFileCheck) {
  std::string askpass = local_.path() + "/askpass";
  ASSERT_EQ(run_shell("printf '#!/bin/sh\\necho %s\\n' '" + TestSshd::password() + "' > " +
                      askpass + " && chmod 700 " + askpass),
            0);
  ASSERT_EQ(run_shell("SSH_ASKPASS=" + askpass + " SSH_ASKPASS_REQUIRE=force setsid -w ssh -p " +
                      std::to_string(sshd_->port()) +
                      " -o StrictHostKeyChecking=accept-new -o PubkeyAuthentication=no"
                      " -o PreferredAuthentications=password " +
                      TestSshd::user() + "@127.0.0.1 true </dev/null >/dev/null 2>&1"),
            0);
  const std::string path = user_known_hosts_path();
  EXPECT_EQ(path, std::string(::getpwuid(::getuid())->pw_dir) + "/.ssh/known_hosts");

  auto r = open_ssh_session(info(), "upload");  // the user's own file
  ASSERT_TRUE(r.ok()) << r.error().display();
  // Matched the client's entry: no second ED25519 entry was appended for this server.
  const std::string name = "[127.0.0.1]:" + std::to_string(sshd_->port());
  EXPECT_EQ(run_shell("test \"$(ssh-keygen -F '" + name + "' -f '" + path +
                      "' | grep -c ' ssh-ed25519 ')\" = 1"),
            0);
}

TEST_F(ConnectTest, ChangedHostKeyFailsAtTheHandshakeStage) {
  // Record the shared server's key, then file it under the port of a server with a fresh key.
  ASSERT_TRUE(open_ssh_session(info(), "download", pool_->connect_options()).ok());
  std::string why;
  auto other = TestSshd::start({.fresh_host_key = true, .extra_config = {}}, &why);
  if (!other) GTEST_SKIP() << why;
  // The shared server's key, filed under the name of the fresh one.
  const std::string key = read_file(known_hosts_).substr(read_file(known_hosts_).find(' ') + 1);
  const std::string text = "[127.0.0.1]:" + std::to_string(other->port()) + " " + key;
  write_file(known_hosts_, text);

  ConnectionInfo moved = info();
  moved.port = other->port();
  auto r = open_ssh_session(moved, "download", pool_->connect_options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "SSH_DOWNLOAD_HANDSHAKE");
  EXPECT_EQ(r.error().display().rfind("download_handshake失败：", 0), 0u) << r.error().display();
  EXPECT_EQ(read_file(known_hosts_), text);  // the recorded key is left alone
}

// libssh2 compares only entries of the offered key's type: a host known by its ED25519 key that
// now offers nothing but an ECDSA key must fail like a changed key, not be recorded anew.
TEST_F(ConnectTest, HostRecordedUnderAnotherKeyTypeFailsAtTheHandshakeStage) {
  std::string why;
  SshdOptions only_ecdsa;
  only_ecdsa.host_keys = {"ecdsa"};
  auto ecdsa_only = TestSshd::start(only_ecdsa, &why);
  if (!ecdsa_only) GTEST_SKIP() << why;
  ConnectionInfo there = info();
  there.port = ecdsa_only->port();
  // Accepted by its ECDSA key, the server works at all.
  std::filesystem::remove(known_hosts_);
  ASSERT_TRUE(trust_host(there.port, pool_->connect_options()));
  EXPECT_NE(read_file(known_hosts_).find(" ecdsa-sha2-nistp256 "), std::string::npos);
  auto first = open_ssh_session(there, "upload", pool_->connect_options());
  ASSERT_TRUE(first.ok()) << first.error().display();

  // The shared server's ED25519 key, filed under the name of the ECDSA-only one.
  std::filesystem::remove(known_hosts_);
  ASSERT_TRUE(trust_host(sshd_->port(), pool_->connect_options()));
  const std::string key = read_file(known_hosts_).substr(read_file(known_hosts_).find(' ') + 1);
  ASSERT_EQ(key.rfind("ssh-ed25519 ", 0), 0u) << key;
  const std::string text = "[127.0.0.1]:" + std::to_string(there.port) + " " + key;
  write_file(known_hosts_, text);
  auto r = open_ssh_session(there, "upload", pool_->connect_options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "SSH_UPLOAD_HANDSHAKE");
  EXPECT_EQ(r.error().display().rfind("upload_handshake失败：", 0), 0u) << r.error().display();
  EXPECT_EQ(read_file(known_hosts_), text);  // nothing appended
}

// An administrator's machine-wide known_hosts counts as the user's own file does, as for the ssh
// client: together they are one list. It is only ever read.
TEST_F(ConnectTest, TheMachineWideKnownHostsFileIsReadAndNeverWritten) {
  const std::string global = local_.path() + "/ssh_known_hosts";
  ConnectOptions opts = pool_->connect_options();
  opts.global_known_hosts_path = global;
  // The server's key as the fixture recorded it (hashed), the same with a plain name, and an
  // ED25519 key that is not the server's.
  const std::string hashed = read_file(known_hosts_);
  ASSERT_EQ(hashed.rfind("|1|", 0), 0u) << hashed;
  const std::string name = "[127.0.0.1]:" + std::to_string(sshd_->port());
  const std::string plain = name + " " + hashed.substr(hashed.find(' ') + 1);
  const std::string other = local_.path() + "/other_key";
  ASSERT_EQ(run_shell("ssh-keygen -q -t ed25519 -N '' -f '" + other + "' >/dev/null"), 0);
  const std::string wrong = name + " " + read_file(other + ".pub");
  const std::string elsewhere = "[127.0.0.1]:1 " + read_file(other + ".pub");

  struct Case {
    const char* what;
    std::optional<std::string> global, user;  // absent: no such file
    const char* code;                         // empty: it passes
  } cases[] = {
      {"the key, hashed, only in the machine-wide file", hashed, std::nullopt, ""},
      {"the key, plain, only in the machine-wide file", plain, std::nullopt, ""},
      {"another key only in the machine-wide file", wrong, std::nullopt, "SSH_UPLOAD_HANDSHAKE"},
      {"another key there, the key in the user's file", wrong, hashed, ""},
      {"the key there, another key in the user's file", plain, wrong, ""},
      {"only other hosts there", elsewhere, std::nullopt, "HOST_KEY_UNKNOWN"},
      {"no machine-wide file", std::nullopt, std::nullopt, "HOST_KEY_UNKNOWN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(global);
    std::filesystem::remove(known_hosts_);
    if (c.global) write_file(global, *c.global);
    if (c.user) write_file(known_hosts_, *c.user);
    auto r = open_ssh_session(info(), "upload", opts);
    if (*c.code == '\0') {
      ASSERT_TRUE(r.ok()) << r.error().display();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code(), c.code) << r.error().display();
    }
    if (c.global) {
      EXPECT_EQ(read_file(global), *c.global);
    } else {
      EXPECT_FALSE(std::filesystem::exists(global));
    }
    // Neither file is ever written by a connection.
    if (c.user) {
      EXPECT_EQ(read_file(known_hosts_), *c.user);
    } else {
      EXPECT_FALSE(std::filesystem::exists(known_hosts_));
    }
  }
}

TEST(ConnectFaults, ChangedHostKeyNeverSendsThePassword) {
  FaultSetup f({});
  if (!f.server) GTEST_SKIP() << f.why;
  // Any ed25519 key other than the server's, filed under its name.
  const std::string key = f.dir.path() + "/other_key";
  ASSERT_EQ(run_shell("ssh-keygen -q -t ed25519 -N '' -f " + key + " >/dev/null"), 0);
  std::string pub = read_file(key + ".pub");
  write_file(f.dir.path() + "/known_hosts",
             "[127.0.0.1]:" + std::to_string(f.server->port()) + " " + pub);
  auto r = open_ssh_session(f.info(), "upload", f.pool->connect_options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "SSH_UPLOAD_HANDSHAKE");
  EXPECT_EQ(f.server->log().find("password attempt"), std::string::npos) << f.server->log();

  // Nor for a key that is not recorded at all.
  write_file(f.dir.path() + "/known_hosts", "");
  auto unknown = open_ssh_session(f.info(), "upload", f.pool->connect_options());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code(), "HOST_KEY_UNKNOWN");
  EXPECT_EQ(f.server->log().find("password attempt"), std::string::npos) << f.server->log();

  // The same server with its own key recorded: the password does arrive (the checks are real).
  ASSERT_TRUE(trust_host(f.server->port(), f.pool->connect_options()));
  auto ok = open_ssh_session(f.info(), "upload", f.pool->connect_options());
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_NE(f.server->log().find("password attempt for fault"), std::string::npos);
}

// Takes about ten seconds by design: the session timeout is what ends it.
TEST(ConnectFaults, HandshakeSlowerThanTenSecondsIsSshTimeout) {
  FaultSetup f({"silent"});
  if (!f.server) GTEST_SKIP() << f.why;
  auto r = open_ssh_session(f.info(), "list_remote_dir", f.pool->connect_options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "SSH_TIMEOUT");
  EXPECT_EQ(r.error().display(), "SSH握手超时");
}

TEST(ConnectFaults, AddressFailuresAreIoErrors) {
  struct Case {
    const char* what;
    std::string host;
    std::uint16_t port;
    AppError::IoKind kind;
  } cases[] = {
      {"name that resolves to nothing", "no-such-host.invalid", 22, AppError::IoKind::Other},
      {"closed port", "127.0.0.1", free_port(), AppError::IoKind::ConnectionRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = open_ssh_session(ConnectionInfo{"s", c.host, "u", "secret-pw-991", c.port}, "upload");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(r.error().io_kind(), c.kind);
    EXPECT_EQ(r.error().display().find("secret-pw-991"), std::string::npos);
  }
}

}  // namespace
}  // namespace quon::test
