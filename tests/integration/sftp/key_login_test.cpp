// Logins by key file, by agent and as the user's OpenSSH config says, against a private sshd that
// takes keys only, with the keys ssh-keygen makes and an ssh-agent the test starts.
#include <unistd.h>

#include "login_fixture.h"
#include "ssh/login_commands.h"

namespace quon::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPassphrase = "key-Pass-phrase-51";

class KeyLoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = std::make_unique<TempDir>();
    const std::string d = keys_->path();
    bool made = true;
    const std::pair<const char*, std::string> keys[] = {
        {"id_ed25519", "-t ed25519 -N ''"},
        {"id_ecdsa", "-t ecdsa -N ''"},
        {"id_rsa", "-t rsa -b 3072 -N ''"},
        {"id_locked", std::string("-t ed25519 -N '") + kPassphrase + "'"},
        {"id_stranger", "-t ed25519 -N ''"},
    };
    for (const auto& [name, args] : keys) {
      made =
          made && run_shell("ssh-keygen -q " + args + " -f " + d + "/" + name + " >/dev/null") == 0;
    }
    if (!made) {
      why_ = "ssh-keygen failed";
      return;
    }
    // Every key but the stranger's is authorised.
    run_shell("cat " + d + "/id_ed25519.pub " + d + "/id_ecdsa.pub " + d + "/id_rsa.pub " + d +
              "/id_locked.pub > " + d + "/authorized_keys");
    sshd_ = TestSshd::start(key_only_sshd(d), &why_);
  }
  static void TearDownTestSuite() {
    sshd_.reset();
    keys_.reset();
  }

  void SetUp() override {
    if (!sshd_) GTEST_SKIP() << "sshd harness unavailable: " << why_;
    remote_ = TestSshd::home() + "/kl-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    run_shell("rm -rf " + shell_quoted(remote_));
    pool_ = make_pool();
    ASSERT_TRUE(trust_host(sshd_->port(), pool_->connect_options()));
  }
  void TearDown() override {
    if (!remote_.empty()) run_shell("rm -rf " + shell_quoted(remote_));
  }

  std::shared_ptr<SftpPool> make_pool(const std::string& agent = {}) const {
    SftpPoolOptions o;
    o.connect.known_hosts_path = local_.path() + "/known_hosts";
    o.connect.ssh_config_path = local_.path() + "/ssh_config";
    o.connect.agent_socket = agent.empty() ? local_.path() + "/no-agent.sock" : agent;
    return std::make_shared<SftpPool>(std::move(o));
  }

  static std::string key(const std::string& name) { return keys_->path() + "/" + name; }

  ConnectionInfo with_key(const std::string& name, const std::string& passphrase = {}) const {
    ConnectionInfo i{"srv-k", "127.0.0.1", TestSshd::user(), "", sshd_->port()};
    i.authMethod = AuthMethod::Key;
    i.keyPath = key(name);
    i.passphrase = passphrase;
    return i;
  }

  // The failure of a listing, and how many connections it took to meet it.
  std::pair<AppError, int> refusal(SftpPool& pool, const ConnectionInfo& info) {
    RecordingSink sink;
    auto r = list_remote_dir(sink, pool, info, ".");
    EXPECT_FALSE(r.ok());
    return {r.ok() ? AppError() : r.error(),
            count_containing(sink.debug("ssh.sftp_pool"), "new list_remote_dir session")};
  }

  static inline std::unique_ptr<TempDir> keys_;
  static inline std::unique_ptr<TestSshd> sshd_;
  static inline std::string why_;
  TempDir local_;
  std::string remote_;
  std::shared_ptr<SftpPool> pool_;
};

// RSA needs rsa-sha2 signatures, which libssh2 1.10 did not make: OpenSSH refused them.
TEST_F(KeyLoginTest, EachKeyTypeListsUploadsAndDownloads) {
  for (const char* name : {"id_ed25519", "id_ecdsa", "id_rsa"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(files_round_trip(*make_pool(), with_key(name), remote_ + "/" + name,
                                 TestSshd::user(), local_.path() + "/" + name));
  }
}

TEST_F(KeyLoginTest, AnEncryptedKeyOpensWithItsPassphraseOnly) {
  EXPECT_TRUE(files_round_trip(*pool_, with_key("id_locked", kPassphrase), remote_,
                               TestSshd::user(), local_.path() + "/right"));
  struct Case {
    const char* what;
    ConnectionInfo info;
    const char* code;
    const char* text;
  } cases[] = {
      {"a wrong passphrase", with_key("id_locked", "not-it"), "KEY_PASSPHRASE_WRONG",
       "私钥口令不正确"},
      {"no passphrase", with_key("id_locked"), "KEY_PASSPHRASE_WRONG", "私钥口令不正确"},
      {"a key the server does not know", with_key("id_stranger"), "AUTH_KEY_REFUSED",
       "密钥认证失败"},
      {"a key file that is not there", with_key("id_none"), "KEY_FILE_UNREADABLE",
       "私钥文件不存在或无法读取"},
      {"the public half", with_key("id_ed25519.pub"), "KEY_FILE_INVALID", "不是可用的私钥文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [e, connections] = refusal(*make_pool(), c.info);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(e.display(), c.text);
    EXPECT_EQ(connections, 1);  // a retry would meet the same refusal
  }
}

TEST_F(KeyLoginTest, APasswordServerThatTakesKeysOnlySaysSoWithoutRetrying) {
  ConnectionInfo pw{"srv-k", "127.0.0.1", TestSshd::user(), TestSshd::password(), sshd_->port()};
  auto [e, connections] = refusal(*pool_, pw);
  EXPECT_EQ(e.code(), "PASSWORD_NOT_ACCEPTED");
  EXPECT_EQ(e.display(), "服务器不接受密码登录，请改用密钥或 agent");
  EXPECT_EQ(connections, 1);
}

TEST_F(KeyLoginTest, TheAgentOffersEveryKeyItHolds) {
  TempDir agent_dir;
  TestAgent agent(agent_dir.path());
  ASSERT_TRUE(agent.running());
  ConnectionInfo via_agent{"srv-a", "127.0.0.1", TestSshd::user(), "", sshd_->port()};
  via_agent.authMethod = AuthMethod::Agent;

  // Only a key the server does not know: refused, not retried.
  ASSERT_TRUE(agent.add(key("id_stranger")));
  {
    auto [e, connections] = refusal(*make_pool(agent.socket()), via_agent);
    EXPECT_EQ(e.code(), "AUTH_KEY_REFUSED");
    EXPECT_EQ(e.display(), "密钥认证失败");
    EXPECT_EQ(connections, 1);
  }
  // The known key after it: the second identity gets in.
  ASSERT_TRUE(agent.add(key("id_ecdsa")));
  EXPECT_TRUE(files_round_trip(*make_pool(agent.socket()), via_agent, remote_, TestSshd::user(),
                               local_.path() + "/agent"));

  // No agent at that socket.
  auto [e, connections] = refusal(*make_pool(agent_dir.path() + "/gone.sock"), via_agent);
  EXPECT_EQ(e.code(), "AGENT_MISSING");
  EXPECT_EQ(e.display(), "未找到 SSH agent");
  EXPECT_EQ(connections, 1);
}

TEST_F(KeyLoginTest, AConfigAliasConnectsAsTheConfigSays) {
  const std::string port = std::to_string(sshd_->port());
  // The form's port and user are not the alias's: the config decides.
  write_file(local_.path() + "/ssh_config",
             "Host quon-files\n  HostName 127.0.0.1\n  Port " + port + "\n  User " +
                 TestSshd::user() + "\n  IdentityFile " + key("id_stranger") + "\n  IdentityFile " +
                 key("id_rsa") +
                 "\n"
                 "Host quon-jump\n  HostName 127.0.0.1\n  Port " +
                 port + "\n  User " + TestSshd::user() + "\n  IdentityFile " + key("id_ed25519") +
                 "\n"
                 "Host quon-behind\n  HostName localhost\n  Port " +
                 port + "\n  User " + TestSshd::user() + "\n  IdentityFile " + key("id_ecdsa") +
                 "\n  ProxyJump quon-jump\n");
  auto alias = [&](const std::string& name) {
    ConnectionInfo i{"srv-c", name, "someone-else", "", 22};
    i.authMethod = AuthMethod::Config;
    return i;
  };
  // Identity files in order: the first is refused, the second gets in.
  EXPECT_TRUE(files_round_trip(*pool_, alias("quon-files"), remote_ + "/direct", TestSshd::user(),
                               local_.path() + "/direct"));

  // The config's ProxyJump: the target is reached from the jump's sshd, under the name
  // "localhost", whose key must be accepted on its own.
  auto unknown = refusal(*pool_, alias("quon-behind"));
  EXPECT_EQ(unknown.first.code(), "HOST_KEY_UNKNOWN");
  auto probe = probe_host_key(alias("quon-behind"), pool_->connect_options());
  ASSERT_TRUE(probe.ok()) << probe.error().display();
  EXPECT_EQ(probe->host, "localhost");
  EXPECT_EQ(probe->port, sshd_->port());
  EXPECT_EQ(probe->check, KnownHostCheck::NotRecorded);
  ASSERT_TRUE(record_host_key(known_hosts_files(pool_->connect_options()), probe->knownHostsName,
                              *decode_base64(probe->key))
                  .ok());
  pool_ = make_pool();  // parks nothing of the direct logins above
  {
    RecordingSink sink;
    auto session =
        acquire_sftp_session(sink, *pool_, alias("quon-behind"), "list_remote_dir", true);
    ASSERT_TRUE(session.ok()) << session.error().display();
    // Two connections to the port: ours to the jump, and the jump's own to the target.
    const auto pids = pids_connected_to(sshd_->port());
    EXPECT_EQ(pids.size(), 2u);
    EXPECT_EQ(std::count(pids.begin(), pids.end(), ::getpid()), 1);
    EXPECT_EQ(std::count_if(pids.begin(), pids.end(),
                            [&](pid_t p) { return descends_from(p, sshd_->pid()); }),
              1);
  }
  EXPECT_TRUE(files_round_trip(*pool_, alias("quon-behind"), remote_ + "/behind", TestSshd::user(),
                               local_.path() + "/behind"));

  auto [e, connections] = refusal(*pool_, alias("quon-nowhere"));
  EXPECT_EQ(e.code(), "CONFIG_ALIAS_UNKNOWN");
  EXPECT_EQ(e.display(), "~/.ssh/config 中没有名为 quon-nowhere 的主机");
  EXPECT_EQ(connections, 1);
}

// A config alias whose ProxyJump hop is not known yet: the page knows only the alias, so the probe
// answers for the hop, and accepting that answer records the key under the hop's own name.
TEST_F(KeyLoginTest, AHostKeyMetAtAConfigJumpIsRecordedForThatJump) {
  const std::string port = std::to_string(sshd_->port());
  write_file(local_.path() + "/ssh_config",
             "Host quon-hop\n  HostName localhost\n  Port " + port + "\n  User " +
                 TestSshd::user() + "\n  IdentityFile " + key("id_ed25519") +
                 "\nHost quon-far\n  HostName 127.0.0.1\n  Port " + port + "\n  User " +
                 TestSshd::user() + "\n  IdentityFile " + key("id_ed25519") +
                 "\n  ProxyJump quon-hop\n");
  CommandTable t;
  register_login_commands(t, pool_->connect_options());
  auto call = [&](const std::string& name, const Json& args) {
    return run_command(*t.find(name), args);
  };
  const Json far = {{"host", "quon-far"}, {"port", 22}, {"alias", "quon-far"}};
  auto probed = call("ssh_host_key_probe", far);
  ASSERT_TRUE(probed.ok()) << probed.error();
  EXPECT_EQ((*probed)["state"], "unknown");
  EXPECT_EQ((*probed)["host"], "localhost");
  EXPECT_EQ((*probed)["port"], sshd_->port());
  const std::string before = read_file(local_.path() + "/known_hosts");
  Json accept = far;
  for (const char* k : {"keyType", "key", "fingerprint"}) accept[k] = (*probed)[k];
  ASSERT_TRUE(call("ssh_host_key_accept", accept).ok());
  const std::string added = read_file(local_.path() + "/known_hosts").substr(before.size());
  EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
  EXPECT_EQ(run_shell("ssh-keygen -F '[localhost]:" + port + "' -f " +
                      shell_quoted(local_.path() + "/known_hosts") + " >/dev/null"),
            0);
  auto again = call("ssh_host_key_probe", far);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ((*again)["state"], "known");
  EXPECT_EQ((*again)["host"], "127.0.0.1");

  ConnectionInfo i{"srv-c", "quon-far", "", "", 22};
  i.authMethod = AuthMethod::Config;
  EXPECT_TRUE(files_round_trip(*pool_, i, remote_, TestSshd::user(), local_.path() + "/far"));
}

}  // namespace
}  // namespace quon::test
