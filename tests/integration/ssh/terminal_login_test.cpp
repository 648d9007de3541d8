// Terminal logins through the real ssh client by key file, passphrase, agent and jump host, and
// a host key nobody accepted, against private OpenSSH sshds.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "harness/login_helpers.h"
#include "harness/test_backend.h"
#include "terminal_fixture.h"

namespace quon::test {
namespace {

// SetUpTestSuite puts this between single quotes in a shell command, so it must hold no single
// quote. The tests also search the terminal output for it, which calls for text that would not
// turn up there by chance.
constexpr const char* kPassphrase = "term-Pass-phrase-73";
// These strings have to match the debug messages the program emits. A changed wording makes the
// waits time out, but a count expected to be 0 would still pass.
constexpr const char* kLoginFinished = "login finished; prompts are no longer answered";
constexpr const char* kPasswordSent = "password prompt detected; password sent";
constexpr const char* kPassphraseSent = "passphrase prompt detected; passphrase sent";

// SSH_AUTH_SOCK as a test sets it, put back as it was at the end.
class AgentEnv {
 public:
  explicit AgentEnv(const char* value) {
    // Copied into a string at once, because the pointer getenv returns may not survive the setenv
    // below.
    if (const char* old = std::getenv("SSH_AUTH_SOCK")) old_ = old;
    // Null removes the variable altogether, which is not the same as setting it to an empty
    // string.
    if (value) {
      ::setenv("SSH_AUTH_SOCK", value, 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
  }
  ~AgentEnv() {
    // An empty old_ means the variable was not set before, so it is removed again rather than left
    // with a value.
    if (old_) {
      ::setenv("SSH_AUTH_SOCK", old_->c_str(), 1);
    } else {
      ::unsetenv("SSH_AUTH_SOCK");
    }
  }
  AgentEnv(const AgentEnv&) = delete;
  AgentEnv& operator=(const AgentEnv&) = delete;

 private:
  std::optional<std::string> old_;
};

// No authMethod is set here. Key, agent and config logins add theirs to the result, while the
// password cases pass it on as it is.
Json server(std::uint16_t port, const std::string& user, const std::string& password) {
  return {{"serverId", "srv-t"},
          {"host", "127.0.0.1"},
          {"port", port},
          {"username", user},
          {"password", password}};
}

// Connects; the session id.
std::string connect(TestBackend& b, const Json& args) {
  auto r = b.call("ssh_connect", args);
  EXPECT_TRUE(r.ok()) << r.error();
  // A failed call is recorded as a test failure and yields an empty id. Assertions that return
  // early cannot be used in a function that returns a value, so the caller carries on with that
  // id.
  return r.ok() ? r.value()["sessionId"].get<std::string>() : std::string();
}

// The remote shell answers as `user`, and the session then ends cleanly.
void expect_shell_of(TestBackend& b, const std::string& id, const std::string& user) {
  // A failed ASSERT below leaves only this function; the calling test goes on with its own checks.
  auto& sink = b.sink();
  // Input sent before the login is over could land in a password prompt instead of the shell.
  ASSERT_TRUE(sink.wait_debug(id, kLoginFinished, std::chrono::seconds(60))) << sink.output(id);
  // The terminal echoes the typed line, which reads U=$(id -un)=U. Only the shell's own expansion
  // can produce U=name=U, so the echo cannot satisfy the wait below.
  ASSERT_TRUE(b.call("ssh_send_cmd", {{"sessionId", id}, {"data", "echo U=$(id -un)=U\r"}}).ok());
  EXPECT_TRUE(sink.wait_output(id, "U=" + user + "=U")) << sink.output(id);
  ASSERT_TRUE(b.call("ssh_close", {{"sessionId", id}}).ok());
  // An empty pair means that no status event of this session was an error; end_of also waits for
  // the session's thread to exit.
  EXPECT_EQ(end_of(b, id), (std::pair<std::string, std::string>{}));
}

// Keys and sshd are made once and shared by the suite through static members, while each test gets
// a new backend and directory of its own.
class TerminalKeyLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = std::make_unique<TempDir>();
    const std::string d = keys_->path();
    for (const auto& [name, args] : {std::pair<const char*, std::string>{"id_ed25519", "-N ''"},
                                     {"id_locked", std::string("-N '") + kPassphrase + "'"},
                                     {"id_stranger", "-N ''"}}) {
      if (run_shell("ssh-keygen -q -t ed25519 " + args + " -f " + d + "/" + name + " >/dev/null") !=
          0) {
        // Returning here leaves sshd_ null, which makes SetUp skip each test and print this
        // reason.
        why_ = "ssh-keygen failed";
        return;
      }
    }
    // The public half of id_stranger is left out on purpose: it is a valid key that this server
    // has to refuse.
    run_shell("cat " + d + "/id_ed25519.pub " + d + "/id_locked.pub > " + d + "/authorized_keys");
    sshd_ = TestSshd::start(key_only_sshd(d), &why_);
  }
  static void TearDownTestSuite() {
    // The server was configured from the key directory's path, so it stops before that directory
    // goes.
    sshd_.reset();
    keys_.reset();
  }
  void SetUp() override {
    if (!sshd_) GTEST_SKIP() << "sshd harness unavailable: " << why_;
    // Runs before each test, but only the first one that meets an unknown key has to accept it;
    // later probes report it as known.
    ASSERT_TRUE(accept_host_key(backend_, sshd_->port()));
  }

  static Json with_key(const std::string& name, const std::string& passphrase = {}) {
    Json a = server(sshd_->port(), TestSshd::user(), "");
    a["authMethod"] = "key";
    a["keyPath"] = keys_->path() + "/" + name;
    // Without a passphrase the field is absent rather than empty.
    if (!passphrase.empty()) a["passphrase"] = passphrase;
    return a;
  }

  static inline std::unique_ptr<TempDir> keys_;
  static inline std::unique_ptr<TestSshd> sshd_;
  static inline std::string why_;
  TestBackend backend_;
  TempDir local_;
};

TEST_F(TerminalKeyLogin, AKeyOnlyServerIsReachedWithAnEd25519Key) {
  const std::string id = connect(backend_, with_key("id_ed25519"));
  expect_shell_of(backend_, id, TestSshd::user());
  // The count is taken after expect_shell_of has seen the session's thread exit, so no later
  // message can change it.
  EXPECT_EQ(backend_.sink().count_debug(id, kPasswordSent), 0u);
}

TEST_F(TerminalKeyLogin, AnEncryptedKeyOpensWithItsPassphraseTypedOnce) {
  const std::string id = connect(backend_, with_key("id_locked", kPassphrase));
  expect_shell_of(backend_, id, TestSshd::user());
  EXPECT_EQ(backend_.sink().count_debug(id, kPassphraseSent), 1u);
  // A passphrase echoed by the terminal would show up in the recorded output.
  EXPECT_EQ(backend_.sink().output(id).find(kPassphrase), std::string::npos);
}

TEST_F(TerminalKeyLogin, RefusalsSayWhatWasRefusedAndNeverTypeASecretTwice) {
  struct Case {
    const char* what;
    Json args;
    std::pair<std::string, std::string> end;
    // How often the passphrase may be sent. A wrong one counts 1: ssh can ask again after a
    // failure, and the second prompt must stay unanswered.
    std::size_t passphrases;
  } cases[] = {
      {"a wrong passphrase",
       with_key("id_locked", "not-the-phrase"),
       {"KEY_PASSPHRASE_WRONG", "私钥口令不正确"},
       1},
      {"a key the server does not know",
       with_key("id_stranger"),
       {"AUTH_KEY_REFUSED", "密钥认证失败"},
       0},
      {"a password for a server that takes keys only",
       server(sshd_->port(), TestSshd::user(), TestSshd::password()),
       {"PASSWORD_NOT_ACCEPTED", "服务器不接受密码登录，请改用密钥或 agent"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one backend, but the counts are kept by session id, so one case does not add
    // to the next.
    const std::string id = connect(backend_, c.args);
    // The wait for the end comes first, so that the counts below are final.
    EXPECT_EQ(end_of(backend_, id), c.end) << backend_.sink().output(id);
    EXPECT_EQ(backend_.sink().count_debug(id, kPassphraseSent), c.passphrases);
    EXPECT_EQ(backend_.sink().count_debug(id, kPasswordSent), 0u);
    // Never reported as a session.
    for (const auto& s : backend_.sink().statuses(id)) EXPECT_NE(s, "connected");
  }
}

TEST_F(TerminalKeyLogin, TheAgentLogsInWithTheKeyItHoldsAndItsAbsenceIsSaidBeforeSshRuns) {
  TestAgent agent(local_.path());
  if (!agent.running()) GTEST_SKIP() << "ssh-agent unavailable";
  ASSERT_TRUE(agent.add(keys_->path() + "/id_ed25519"));
  Json args = server(sshd_->port(), TestSshd::user(), "");
  args["authMethod"] = "agent";
  {
    // The variable has to point at the test's agent while the session is opened; the inner scope
    // puts the old value back once that session has ended.
    AgentEnv env(agent.socket().c_str());
    expect_shell_of(backend_, connect(backend_, args), TestSshd::user());
  }
  // Unsets the variable, so an agent of the developer's own cannot log the second session in.
  AgentEnv none(nullptr);
  const std::string id = connect(backend_, args);
  EXPECT_EQ(end_of(backend_, id),
            (std::pair<std::string, std::string>{"AGENT_MISSING", "未找到 SSH agent"}));
  // Empty output shows that the refusal came before ssh could print even an error of its own.
  EXPECT_EQ(backend_.sink().output(id), "") << "ssh ran without an agent";
}

TEST(TerminalJump, TheJumpAndTheTargetEachGetTheirOwnPassword) {
  std::string why;
  auto jump = TestSshd::start({}, &why);
  if (!jump) GTEST_SKIP() << "sshd harness unavailable: " << why;
  auto target = TestSshd::start({}, &why);
  if (!target) GTEST_SKIP() << "sshd harness unavailable: " << why;
  TestBackend b;
  const Json jumps = Json::array({{{"host", "127.0.0.1"},
                                   {"port", jump->port()},
                                   {"username", TestSshd::user()},
                                   {"password", TestSshd::password()},
                                   {"authMethod", "password"}}});
  // The jump's key has to be accepted first, since the probe of the target already travels through
  // the jump.
  ASSERT_TRUE(accept_host_key(b, jump->port()));
  ASSERT_TRUE(accept_host_key(b, target->port(), jumps));
  // With equal passwords, sending one to the wrong server would go unnoticed.
  ASSERT_NE(TestSshd::password(), TestSshd::other_password());

  Json args = server(target->port(), TestSshd::other_user(), TestSshd::other_password());
  args["jumps"] = jumps;
  const std::string id = connect(b, args);
  auto& sink = b.sink();
  ASSERT_TRUE(sink.wait_debug(id, kLoginFinished, std::chrono::seconds(60))) << sink.output(id);
  // One password for the jump and one for the target. A count of 1 would mean that one of them let
  // the session in without being sent its password.
  EXPECT_EQ(sink.count_debug(id, kPasswordSent), 2u) << sink.output(id);
  // expect_shell_of would close the session, and the connection to the target must still be open
  // when its processes are looked up below.
  ASSERT_TRUE(b.call("ssh_send_cmd", {{"sessionId", id}, {"data", "echo U=$(id -un)=U\r"}}).ok());
  EXPECT_TRUE(sink.wait_output(id, "U=" + TestSshd::other_user() + "=U")) << sink.output(id);
  // The target's connection is the jump's sshd's, not one of ours.
  const auto pids = pids_connected_to(target->port());
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(pids.empty()) << "ss shows no connection to the target";
  for (pid_t pid : pids) EXPECT_TRUE(descends_from(pid, jump->pid())) << pid;
  const std::string out = sink.output(id);
  EXPECT_EQ(out.find(TestSshd::password()), std::string::npos);
  EXPECT_EQ(out.find(TestSshd::other_password()), std::string::npos);
  ASSERT_TRUE(b.call("ssh_close", {{"sessionId", id}}).ok());
  EXPECT_EQ(end_of(b, id), (std::pair<std::string, std::string>{}));
}

// The client reads ~/.ssh/config from the passwd home, which a test must not touch: the `ssh`
// found first in PATH hands the real client a config file of this test's own instead.
class OwnSshConfig {
 public:
  explicit OwnSshConfig(const std::string& text) {
    const std::string bin = dir_.path() + "/bin";
    std::filesystem::create_directories(bin);
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // ssh reads it.
    std::ofstream(dir_.path() + "/ssh_config") << text;
    // The absolute path keeps the script from finding itself through PATH. With -F, ssh reads this
    // file in place of both the user's and the system-wide configuration, and "$@" hands on the
    // arguments unchanged.
    std::ofstream(bin + "/ssh") << "#!/bin/sh\nexec /usr/bin/ssh -F '" << dir_.path()
                                << "/ssh_config' \"$@\"\n";
    ::chmod((bin + "/ssh").c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin + ":" + old_path_).c_str(), 1);
  }
  // PATH is restored in the body, before dir_ is destroyed, so it does not name a deleted
  // directory.
  ~OwnSshConfig() { ::setenv("PATH", old_path_.c_str(), 1); }
  OwnSshConfig(const OwnSshConfig&) = delete;
  OwnSshConfig& operator=(const OwnSshConfig&) = delete;

 private:
  TempDir dir_;
  std::string old_path_;
};

TEST(TerminalConfigAlias, TheAliasDecidesPortAndUserWhateverTheFormHolds) {
  std::string why;
  auto sshd = TestSshd::start({}, &why);
  if (!sshd) GTEST_SKIP() << "sshd harness unavailable: " << why;
  TestBackend b;
  // Accepted under the address and port, not the alias: ssh looks the key up by the HostName and
  // Port the alias resolves to.
  ASSERT_TRUE(accept_host_key(b, sshd->port()));
  OwnSshConfig config("Host quon-box\n  HostName 127.0.0.1\n  Port " +
                      std::to_string(sshd->port()) + "\n  User " + TestSshd::other_user() + "\n");
  // The form's port and user are kept but must not reach ssh: they would override the alias.
  Json args = server(22, TestSshd::user(), TestSshd::other_password());
  args["host"] = "quon-box";
  args["authMethod"] = "config";
  const std::string id = connect(b, args);
  // The form named user(), so an answer from other_user() shows that the alias's User was the one
  // used.
  expect_shell_of(b, id, TestSshd::other_user());
  EXPECT_EQ(b.sink().count_debug(id, kPasswordSent), 1u);
}

TEST(TerminalHostKey, AKeyNobodyAcceptedIsRefusedAndNothingIsRecorded) {
  std::string why;
  // A key of its own on a port of its own: no entry for it anywhere.
  auto sshd = TestSshd::start({.fresh_host_key = true, .extra_config = {}}, &why);
  if (!sshd) GTEST_SKIP() << "sshd harness unavailable: " << why;
  TestBackend b;
  const Json probe = {{"host", "127.0.0.1"}, {"port", sshd->port()}};
  auto before = b.call("ssh_host_key_probe", probe);
  ASSERT_TRUE(before.ok()) << before.error();
  ASSERT_EQ(before.value()["state"], "unknown");

  // User and password are right, which leaves the host key as the reason for the refusal.
  const std::string id = connect(b, server(sshd->port(), TestSshd::user(), TestSshd::password()));
  EXPECT_EQ(end_of(b, id),
            (std::pair<std::string, std::string>{"HOST_KEY_REFUSED", "主机密钥未被接受"}))
      << b.sink().output(id);
  // The password must not go to a server whose key was not accepted.
  EXPECT_EQ(b.sink().count_debug(id, kPasswordSent), 0u);
  auto after = b.call("ssh_host_key_probe", probe);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(after.value()["state"], "unknown") << "ssh recorded a key nobody accepted";
}

}  // namespace
}  // namespace quon::test
