// File work through a jump host: two private sshds, the target reached over a direct-tcpip
// channel of the jump's session, each logged in to with its own account and password.
#include <pwd.h>
#include <unistd.h>

#include "login_fixture.h"
#include "ssh/login_commands.h"

namespace quon::test {
namespace {

class JumpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    jump_ = TestSshd::start({}, &why_);
    // A key of its own, so that the jump's key filed under its name reads as a changed one.
    if (jump_) target_ = TestSshd::start({.fresh_host_key = true, .extra_config = {}}, &why_);
  }
  static void TearDownTestSuite() {
    target_.reset();
    jump_.reset();
  }

  void SetUp() override {
    if (!jump_ || !target_) GTEST_SKIP() << "sshd harness unavailable: " << why_;
    opts_.known_hosts_path = local_.path() + "/known_hosts";
    remote_ = TestSshd::other_home() + "/jt-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    run_shell("rm -rf " + shell_quoted(remote_));
  }
  void TearDown() override {
    if (!remote_.empty()) run_shell("rm -rf " + shell_quoted(remote_));
  }

  std::shared_ptr<SftpPool> make_pool() const {
    SftpPoolOptions o;
    o.connect = opts_;
    return std::make_shared<SftpPool>(std::move(o));
  }

  static JumpHop jump_hop(std::string password = TestSshd::password()) {
    JumpHop h;
    h.host = "127.0.0.1";
    h.port = jump_->port();
    h.username = TestSshd::user();
    h.password = std::move(password);
    return h;
  }

  // The other account on the target: its password is not the jump's.
  static ConnectionInfo target(std::string password = TestSshd::other_password()) {
    ConnectionInfo i{"srv-t", "127.0.0.1", TestSshd::other_user(), std::move(password),
                     target_->port()};
    i.jumps = {jump_hop()};
    return i;
  }

  // Both keys accepted, the jump's first: the target's probe goes through the jump.
  void trust_both() {
    ASSERT_TRUE(trust_host(jump_->port(), opts_));
    auto p = probe_host_key(target(), opts_);
    ASSERT_TRUE(p.ok()) << p.error().display();
    ASSERT_EQ(p->port, target_->port());
    ASSERT_TRUE(
        record_host_key(known_hosts_files(opts_), p->knownHostsName, *decode_base64(p->key)).ok());
  }

  static inline std::unique_ptr<TestSshd> jump_;
  static inline std::unique_ptr<TestSshd> target_;
  static inline std::string why_;
  TempDir local_;
  ConnectOptions opts_;
  std::string remote_;
};

TEST_F(JumpTest, FilesReachTheTargetFromTheJumpsSshdWithEachHostsOwnPassword) {
  ASSERT_NE(TestSshd::password(), TestSshd::other_password());
  trust_both();
  auto pool = make_pool();
  EXPECT_TRUE(
      files_round_trip(*pool, target(), remote_, TestSshd::other_user(), local_.path() + "/files"));

  RecordingSink sink;
  auto held = acquire_sftp_session(sink, *pool, target(), "list_remote_dir", true);
  ASSERT_TRUE(held.ok()) << held.error().display();
  // The target's TCP peer is the jump's sshd, never this process; nothing of ours reaches the
  // target directly, the parked session's connection included.
  const auto pids = pids_connected_to(target_->port());
  ASSERT_FALSE(pids.empty());
  for (pid_t p : pids) {
    EXPECT_NE(p, ::getpid());
    EXPECT_TRUE(descends_from(p, jump_->pid())) << p;
  }
  // Our own connections all go to the jump.
  const auto ours = pids_connected_to(jump_->port());
  EXPECT_GE(std::count(ours.begin(), ours.end(), ::getpid()), 2);

  // Letting go of the sessions ends their relays and the jump's connections onward.
  held->session.reset();
  pool.reset();
  EXPECT_TRUE(eventually([&] { return pids_connected_to(target_->port()).empty(); }));
}

TEST_F(JumpTest, FailuresNameTheHostTheyHappenedAt) {
  const std::string jump_name = TestSshd::user() + "@127.0.0.1:" + std::to_string(jump_->port());
  // Nothing recorded yet: the jump's key comes first, and no password is sent anywhere.
  {
    auto r = open_ssh_session(target(), "list_remote_dir", opts_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "HOST_KEY_UNKNOWN");
    EXPECT_EQ(r.error().display(), "跳板机 " + jump_name + "：主机密钥未被接受");
    // The probe answers for the host that needs the user's word: the jump.
    auto p = probe_host_key(target(), opts_);
    ASSERT_TRUE(p.ok()) << p.error().display();
    EXPECT_EQ(p->port, jump_->port());
    EXPECT_EQ(p->check, KnownHostCheck::NotRecorded);
  }
  ASSERT_TRUE(trust_host(jump_->port(), opts_));
  {
    auto r = open_ssh_session(target(), "list_remote_dir", opts_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), "HOST_KEY_UNKNOWN");
    EXPECT_EQ(r.error().display(), "主机密钥未被接受");
  }
  trust_both();

  ConnectionInfo wrong_jump = target();
  wrong_jump.jumps = {jump_hop(TestSshd::other_password())};
  ConnectionInfo closed = target();
  closed.port = free_port();
  struct Case {
    const char* what;
    ConnectionInfo info;
    const char* code;
    std::string text;  // the start of it
  } cases[] = {
      {"the target's password", target(TestSshd::password()), "AUTH_FAILED", "账号或密码不正确"},
      {"the jump's password", wrong_jump, "AUTH_FAILED",
       "跳板机 " + jump_name + "：账号或密码不正确"},
      {"nothing listens behind the jump", closed, "SSH_LIST_REMOTE_DIR_JUMP",
       "跳板机 " + jump_name + "：list_remote_dir_jump失败："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = open_ssh_session(c.info, "list_remote_dir", opts_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().display().rfind(c.text, 0), 0u) << r.error().display();
  }
}

// The page's flow, through the commands: probe each host outermost first, accept, and a changed
// key of the target behind the jump shown with its line, removed, and accepted anew.
TEST_F(JumpTest, HostKeyCommandsWorkThroughTheJump) {
  CommandTable t;
  register_login_commands(t, opts_);
  auto call = [&](const std::string& name, const Json& args) {
    return run_command(*t.find(name), args);
  };
  const Json jumps = Json::array({Json{{"host", "127.0.0.1"},
                                       {"port", jump_->port()},
                                       {"username", TestSshd::user()},
                                       {"password", TestSshd::password()},
                                       {"authMethod", "password"}}});
  auto accept = [&](const Json& probed) {
    return call("ssh_host_key_accept", {{"host", probed["host"]},
                                        {"port", probed["port"]},
                                        {"keyType", probed["keyType"]},
                                        {"key", probed["key"]},
                                        {"fingerprint", probed["fingerprint"]}});
  };
  auto jump = call("ssh_host_key_probe", {{"host", "127.0.0.1"}, {"port", jump_->port()}});
  ASSERT_TRUE(jump.ok()) << jump.error();
  EXPECT_EQ((*jump)["state"], "unknown");
  EXPECT_EQ((*jump)["keyType"], "ssh-ed25519");
  // The fingerprint the dialog shows is the one ssh-keygen prints for the server's own key file.
  const std::string printed =
      output_of("ssh-keygen -lf " + std::string(::getpwuid(::getuid())->pw_dir) +
                "/.cache/quon-ssh-test-sshd/ssh_host_ed25519_key.pub");
  EXPECT_NE(printed.find(" " + (*jump)["fingerprint"].get<std::string>() + " "), std::string::npos)
      << printed << (*jump).dump();
  ASSERT_TRUE(accept(*jump).ok());
  const Json target_args = {{"host", "127.0.0.1"}, {"port", target_->port()}, {"jumps", jumps}};
  auto behind = call("ssh_host_key_probe", target_args);
  ASSERT_TRUE(behind.ok()) << behind.error();
  EXPECT_EQ((*behind)["state"], "unknown");
  EXPECT_EQ((*behind)["port"], target_->port());
  ASSERT_TRUE(accept(*behind).ok());
  auto known = call("ssh_host_key_probe", target_args);
  ASSERT_TRUE(known.ok()) << known.error();
  EXPECT_EQ((*known)["state"], "known");

  // The jump's key filed under the target's name: the target's key has "changed".
  const std::string jump_line = read_file(opts_.known_hosts_path);
  const std::string jump_key =
      jump_line.substr(jump_line.find(' ') + 1, jump_line.find('\n') - jump_line.find(' '));
  write_file(opts_.known_hosts_path, jump_line.substr(0, jump_line.find('\n') + 1) +
                                         "[127.0.0.1]:" + std::to_string(target_->port()) + " " +
                                         jump_key);
  auto changed = call("ssh_host_key_probe", target_args);
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ((*changed)["state"], "changed");
  EXPECT_EQ((*changed)["knownHosts"], (Json{{"file", opts_.known_hosts_path}, {"line", 2}}));
  EXPECT_EQ((*changed)["oldFingerprint"], (*jump)["fingerprint"]);
  EXPECT_EQ((*changed)["fingerprint"], (*behind)["fingerprint"]);
  EXPECT_FALSE(accept(*changed).ok());
  ASSERT_TRUE(call("ssh_host_key_forget", {{"host", "127.0.0.1"},
                                           {"port", target_->port()},
                                           {"file", opts_.known_hosts_path},
                                           {"line", 2}})
                  .ok());
  auto again = call("ssh_host_key_probe", target_args);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["state"], "unknown");
}

}  // namespace
}  // namespace quon::test
