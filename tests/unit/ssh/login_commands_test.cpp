// The form's checks of a login and the config import, as the page calls them: through the
// command table, with the texts the page shows.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness/test_sshd.h"
#include "ssh/login_commands.h"

namespace quon {
namespace {

using test::run_shell;
using test::TempDir;

class LoginCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.path();
    ASSERT_EQ(run_shell("ssh-keygen -q -t ed25519 -N '' -f '" + d + "/id_ed25519' >/dev/null"), 0);
    std::ofstream(d + "/config") << "Include " << d << "/config.d/*\n"
                                 << "Host web\n  HostName 127.0.0.1\n  Port 2022\n  User deploy\n"
                                 << "  IdentityFile " << d << "/id_ed25519\n"
                                 << "Host *.any\n  User x\n";
    std::filesystem::create_directories(d + "/config.d");
    std::ofstream(d + "/config.d/inner") << "Host inner\n  ProxyJump web\n";
    agent_ = d + "/agent.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::copy(agent_.begin(), agent_.end(), a.sun_path);
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }

  CommandOutcome call(const std::string& name, const Json& args, const std::string& agent) {
    ConnectOptions o;
    o.ssh_config_path = dir_.path() + "/config";
    o.agent_socket = agent;
    CommandTable t;
    register_login_commands(t, o);
    return run_command(*t.find(name), args);
  }

  TempDir dir_;
  std::string agent_;
  int fd_ = -1;
};

TEST_F(LoginCommands, CheckLoginMethodSaysWhatStandsInTheWay) {
  const std::string d = dir_.path();
  struct Case {
    const char* what;
    Json args;
    std::string agent;
    const char* refusal;  // empty: usable
  } cases[] = {
      {"a password needs nothing", {{"authMethod", "password"}}, "", ""},
      {"a key file", {{"authMethod", "key"}, {"keyPath", d + "/id_ed25519"}}, "", ""},
      {"no such key file",
       {{"authMethod", "key"}, {"keyPath", d + "/none"}},
       "",
       "私钥文件不存在或无法读取"},
      {"no key file named", {{"authMethod", "key"}}, "", "私钥文件不存在或无法读取"},
      {"the public half",
       {{"authMethod", "key"}, {"keyPath", d + "/id_ed25519.pub"}},
       "",
       "不是可用的私钥文件"},
      {"an agent", {{"authMethod", "agent"}}, agent_, ""},
      {"no agent socket", {{"authMethod", "agent"}}, d + "/gone.sock", "未找到 SSH agent"},
      {"a config alias", {{"authMethod", "config"}, {"alias", "web"}}, "", ""},
      {"an alias only a pattern matches",
       {{"authMethod", "config"}, {"alias", "a.any"}},
       "",
       "~/.ssh/config 中没有名为 a.any 的主机"},
      {"an unknown alias",
       {{"authMethod", "config"}, {"alias", "db"}},
       "",
       "~/.ssh/config 中没有名为 db 的主机"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = call("check_login_method", c.args, c.agent);
    if (*c.refusal) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.refusal);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, nullptr);
    }
  }
  auto odd = call("check_login_method", {{"authMethod", "telepathy"}}, "");
  ASSERT_FALSE(odd.ok());
  EXPECT_NE(odd.error().find("unknown variant"), std::string::npos) << odd.error();
}

TEST_F(LoginCommands, ConfigHostsAreResolvedByTheClient) {
  auto r = call("ssh_config_hosts", Json::object(), "");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 2u) << r->dump();
  // The included file comes first, where its Include line stands.
  const Json& web = (*r)[1];
  EXPECT_EQ(web["alias"], "web");
  EXPECT_EQ(web["hostName"], "127.0.0.1");
  EXPECT_EQ(web["port"], 2022);
  EXPECT_EQ(web["user"], "deploy");
  EXPECT_EQ(web["identityFile"], dir_.path() + "/id_ed25519");
  EXPECT_FALSE(web.contains("proxyJump"));
  const Json& inner = (*r)[0];
  EXPECT_EQ(inner["alias"], "inner");
  EXPECT_EQ(inner["hostName"], "inner");
  EXPECT_EQ(inner["port"], 22);
  EXPECT_EQ(inner["proxyJump"], "web");
}

TEST_F(LoginCommands, MalformedJumpChainsAreRefusedBeforeAnyConnection) {
  const Json hop = {
      {"host", "127.0.0.1"}, {"port", 22}, {"username", "u"}, {"authMethod", "password"}};
  Json magic = hop;
  magic["authMethod"] = "magic";
  struct Case {
    const char* what;
    Json jumps;
    const char* part;
  } cases[] = {
      {"not a list", Json::object(), "expected a sequence"},
      {"a hop without a port", Json::array({Json{{"host", "h"}, {"username", "u"}}}),
       "missing field `port`"},
      {"an unknown method", Json::array({hop, magic}), "unknown variant"},
      {"too many hops", Json(std::vector<Json>(9, hop)), "跳板机设置形成了循环"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r =
        call("ssh_host_key_probe", {{"host", "127.0.0.1"}, {"port", 1}, {"jumps", c.jumps}}, "");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("invalid args `jumps`"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.part), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace quon
