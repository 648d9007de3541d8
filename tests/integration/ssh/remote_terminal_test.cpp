// Remote terminals through the real ssh client against a private OpenSSH sshd.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "harness/test_backend.h"
#include "ssh/session_registry.h"
#include "terminal_fixture.h"

using quon::Json;
using quon::test::TempDir;
using quon::test::TestBackend;
using quon::test::TestSshd;

namespace {

constexpr const char* kPasswordSent = "password prompt detected; password sent";
constexpr const char* kLoginFinished = "login finished; prompts are no longer answered";
constexpr const char* kYesSent = "host verification prompt detected; sent yes";

Json connect_args(std::uint16_t port, const std::string& password) {
  return {{"serverId", "srv-1"},
          {"host", "127.0.0.1"},
          {"port", port},
          {"username", TestSshd::user()},
          {"password", password}};
}

class RemoteTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sshd_ = TestSshd::start({}, &why);
    if (!sshd_) GTEST_SKIP() << "sshd harness unavailable: " << why;
    // The user accepted the key on the page; ssh itself records none.
    ASSERT_TRUE(quon::test::accept_host_key(backend_, sshd_->port()));
  }

  // Connects and waits until the remote shell is reached.
  std::string login() {
    auto r = backend_.call("ssh_connect", connect_args(sshd_->port(), TestSshd::password()));
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return {};
    std::string id = r.value()["sessionId"];
    EXPECT_TRUE(backend_.sink().wait_debug(id, kLoginFinished)) << backend_.sink().output(id);
    return id;
  }
  void type(const std::string& id, const std::string& data) {
    auto r = backend_.call("ssh_send_cmd", {{"sessionId", id}, {"data", data}});
    ASSERT_TRUE(r.ok()) << r.error();
  }
  // Ends the session thread before the test's objects go away.
  void wait_thread_exit(const std::string& id) {
    EXPECT_TRUE(backend_.sink().wait_debug(id, "thread exit"));
  }

  TestBackend backend_;
  std::unique_ptr<TestSshd> sshd_;
};

}  // namespace

TEST_F(RemoteTerminal, RightPasswordReachesTheShellWhichRunsCommandsAndFollowsResizes) {
  ::testing::internal::CaptureStderr();
  auto r = backend_.call("ssh_connect", connect_args(sshd_->port(), TestSshd::password()));
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string id = r.value()["sessionId"];
  auto& sink = backend_.sink();

  EXPECT_NE(err.find("[ssh_connect] request server_id=srv-1 host=127.0.0.1:" +
                     std::to_string(sshd_->port()) + " user=" + TestSshd::user() + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[ssh_connect] created session_id=" + id + "\n"), std::string::npos);
  EXPECT_EQ(err.find(TestSshd::password()), std::string::npos) << "the password was logged";

  ASSERT_TRUE(sink.wait_debug(id, kLoginFinished)) << sink.output(id);
  // The file commands find the terminal's server through the registry.
  auto info = backend_.state().sessions->connection_info(id);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->password, TestSshd::password());
  EXPECT_EQ(info->port, sshd_->port());

  type(id, "echo MA$((1+1))RK\r");
  EXPECT_TRUE(sink.wait_output(id, "MA2RK")) << sink.output(id);

  ASSERT_TRUE(backend_.call("ssh_resize", {{"sessionId", id}, {"cols", 100}, {"rows", 30}}).ok());
  type(id, "stty size\r");
  EXPECT_TRUE(sink.wait_output(id, "30 100")) << sink.output(id);
  bool resize_logged = false;
  for (const auto& d : sink.debug(id)) {
    if (d["message"] == "pty resize 100x30") {
      resize_logged = d["scope"] == "ssh.run" && d["serverId"] == "srv-1";
    }
  }
  EXPECT_TRUE(resize_logged);

  // A character the remote side sends in two pieces arrives whole.
  type(id, "printf '\\344'; sleep 0.5; printf '\\270\\255-split\\n'\r");
  EXPECT_TRUE(sink.wait_output(id, "\xE4\xB8\xAD-split")) << sink.output(id);
  EXPECT_EQ(sink.output(id).find("\xEF\xBF\xBD"), std::string::npos);

  ASSERT_TRUE(backend_.call("ssh_close", {{"sessionId", id}}).ok());
  ASSERT_TRUE(sink.wait_status(id, "disconnected"));
  wait_thread_exit(id);

  EXPECT_EQ(sink.statuses(id),
            (std::vector<std::string>{"connecting", "connected", "disconnected"}));
  EXPECT_EQ(sink.count_debug(id, kPasswordSent), 1u);
  EXPECT_EQ(sink.count_debug(id, "close requested"), 1u);
  std::vector<std::string> lifecycle;
  for (const auto& d : sink.debug(id)) {
    EXPECT_EQ(d["serverId"], "srv-1") << d.dump();
    if (d["scope"] != "ssh.run")
      lifecycle.push_back(d["scope"].get<std::string>() + ": " + d["message"].get<std::string>());
  }
  EXPECT_EQ(lifecycle,
            (std::vector<std::string>{"ssh.connect: create session handle",
                                      "ssh.session: thread started", "ssh.session: thread exit"}));
  EXPECT_EQ(sink.debug(id).at(2)["message"], "backend: posix ssh pty");
  EXPECT_EQ(sink.output(id).find(TestSshd::password()), std::string::npos);

  // Gone from the registry: every later command and lookup says so.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"ssh_close", {{"sessionId", id}}},
           {"ssh_send_cmd", {{"sessionId", id}, {"data", "x"}}},
           {"ssh_resize", {{"sessionId", id}, {"cols", 80}, {"rows", 24}}}}) {
    auto again = backend_.call(name, args);
    ASSERT_FALSE(again.ok()) << name;
    EXPECT_EQ(again.error(), "ssh error: session not found") << name;
  }
  EXPECT_FALSE(backend_.state().sessions->connection_info(id).has_value());
}

TEST_F(RemoteTerminal, WrongPasswordEndsWithAuthFailedAndIsTypedOnce) {
  auto r = backend_.call("ssh_connect", connect_args(sshd_->port(), "not-the-password"));
  ASSERT_TRUE(r.ok());
  const std::string id = r.value()["sessionId"];
  auto& sink = backend_.sink();
  ASSERT_TRUE(sink.wait_status(id, "disconnected", std::chrono::seconds(30))) << sink.output(id);
  wait_thread_exit(id);

  auto st = sink.status_events(id);
  ASSERT_GE(st.size(), 3u);
  const Json& error = st[st.size() - 2];
  EXPECT_EQ(error["status"], "error");
  EXPECT_EQ(error["code"], "AUTH_FAILED");
  EXPECT_EQ(error["message"], "账号或密码不正确");
  EXPECT_EQ(st.back()["status"], "disconnected");
  EXPECT_EQ(sink.count_debug(id, kPasswordSent), 1u);
  EXPECT_EQ(sink.count_debug(id, "run_session error: 账号或密码不正确"), 1u);
}

TEST_F(RemoteTerminal, AfterLoginRefusalAndHostKeyPhrasesAreTheShellsOwnOutput) {
  // A file in the account's home that merely holds the phrases a login would show.
  const std::string file = TestSshd::home() + "/quon-phrases.txt";
  {
    std::ofstream f(file);
    f << "The authenticity of host 'x' can't be established.\n"
         "Are you sure you want to continue connecting (yes/no/[fingerprint])?\n"
         "Permission denied (publickey,password).\n"
         "password:\n";
  }
  ::chmod(file.c_str(), 0644);

  const std::string id = login();
  ASSERT_FALSE(id.empty());
  auto& sink = backend_.sink();
  type(id, "cat ~/quon-phrases.txt\r");
  type(id, "echo Permission denied; ls /root\r");
  type(id, "echo MA$((2+2))RK\r");
  ASSERT_TRUE(sink.wait_output(id, "MA4RK")) << sink.output(id);
  ::unlink(file.c_str());
  const std::string out = sink.output(id);
  EXPECT_NE(out.find("continue connecting (yes/no/[fingerprint])?"), std::string::npos) << out;
  EXPECT_NE(out.find("\rPermission denied\r\n"), std::string::npos) << out;

  EXPECT_EQ(sink.count_debug(id, kYesSent), 0u) << "the client typed into the user's shell";
  EXPECT_EQ(sink.count_debug(id, kPasswordSent), 1u);
  EXPECT_EQ(sink.statuses(id), (std::vector<std::string>{"connecting", "connected"}));

  // The shell's own exit code ends the session with it.
  type(id, "exit 3\r");
  ASSERT_TRUE(sink.wait_status(id, "disconnected"));
  wait_thread_exit(id);
  auto st = sink.status_events(id);
  ASSERT_EQ(st.size(), 4u);
  EXPECT_EQ(st[2]["code"], "SSH_PROCESS_EXIT");
  EXPECT_EQ(st[2]["message"], "ssh 已退出：Exited with code 3");

  auto late = backend_.call("ssh_send_cmd", {{"sessionId", id}, {"data", "x"}});
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "ssh error: session not found");
}

namespace {

// A user's ssh configuration that shares one connection among sessions (ControlMaster auto, no
// ControlPersist: the first session's client is the master). The client reads ~/.ssh/config from
// the home folder in the password database (not $HOME), which a test must not touch; so the `ssh`
// found first in PATH hands the real client a configuration file of this test's own. The product's
// argument list stays as it is.
class ControlMasterConfig {
 public:
  ControlMasterConfig() {
    const std::string bin = dir_.path() + "/bin";
    std::filesystem::create_directories(bin);
    {
      std::ofstream c(dir_.path() + "/ssh_config");
      c << "Host *\n  ControlMaster auto\n  ControlPersist no\n  ControlPath " << dir_.path()
        << "/cm-%C\n";
    }
    {
      std::ofstream w(bin + "/ssh");
      w << "#!/bin/sh\nexec /usr/bin/ssh -F '" << dir_.path() << "/ssh_config' \"$@\"\n";
    }
    ::chmod((bin + "/ssh").c_str(), 0755);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin + ":" + old_path_).c_str(), 1);
  }
  ~ControlMasterConfig() { ::setenv("PATH", old_path_.c_str(), 1); }
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string old_path_;
};

// Every event of a session, as text: where a password must never show up.
std::string everything(const quon::test::RecordingSink& sink) {
  std::string all;
  for (const auto& e : sink.events()) all += e.name + " " + e.payload.dump() + "\n";
  return all;
}

}  // namespace

TEST_F(RemoteTerminal, ReusedMasterConnectionAsksNothingAndTheShellsPhrasesAreNeverAnswered) {
  ControlMasterConfig config;
  // What the login would show, printed by the remote shell: the phrases, and then each prompt
  // left at the end of the output for a while, as a real prompt would be.
  const std::string file = TestSshd::home() + "/quon-login-phrases.txt";
  {
    std::ofstream f(file);
    f << "password: x\n"
         "ls: cannot open directory '/root': Permission denied\n"
         "Are you sure you want to continue connecting (yes/no/[fingerprint])? \n";
  }
  ::chmod(file.c_str(), 0644);

  ::testing::internal::CaptureStderr();
  // The first session logs in with the password and becomes the master connection.
  const std::string master = login();
  ASSERT_FALSE(master.empty());
  auto& sink = backend_.sink();
  EXPECT_EQ(sink.count_debug(master, kPasswordSent), 1u);

  // The second reuses it: ssh asks nothing, and the terminal goes raw at once.
  auto r = backend_.call("ssh_connect", connect_args(sshd_->port(), TestSshd::password()));
  ASSERT_TRUE(r.ok());
  const std::string id = r.value()["sessionId"];
  ASSERT_TRUE(sink.wait_status(id, "connected", std::chrono::seconds(30))) << sink.output(id);
  EXPECT_TRUE(sink.wait_debug(id, kLoginFinished));

  type(id,
       "cat ~/quon-login-phrases.txt; ls /root; printf 'alice@h'\\''s password: '; sleep 1; "
       "printf '(yes/no/[fingerprint])? '; sleep 1; echo; echo MA$((3+3))RK\r");
  ASSERT_TRUE(sink.wait_output(id, "MA6RK", std::chrono::seconds(30))) << sink.output(id);
  // Still alive: it answers the next command.
  type(id, "echo MA$((4+4))RK\r");
  ASSERT_TRUE(sink.wait_output(id, "MA8RK")) << sink.output(id);
  ::unlink(file.c_str());

  EXPECT_EQ(sink.count_debug(id, kPasswordSent), 0u) << "the password was typed into the shell";
  EXPECT_EQ(sink.count_debug(id, kYesSent), 0u) << "yes was typed into the shell";
  EXPECT_EQ(sink.statuses(id), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_EQ(sink.output(id).find(TestSshd::password()), std::string::npos);

  // The second session first, and wholly: its client speaks through the master's, and a master
  // that goes first takes it down with an error of its own.
  ASSERT_TRUE(backend_.call("ssh_close", {{"sessionId", id}}).ok());
  wait_thread_exit(id);
  ASSERT_TRUE(backend_.call("ssh_close", {{"sessionId", master}}).ok());
  wait_thread_exit(master);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(TestSshd::password()), std::string::npos) << "the password was logged";
  EXPECT_EQ(everything(sink).find(TestSshd::password()), std::string::npos)
      << "the password reached an event";
  // Neither session ended as refused.
  EXPECT_EQ(sink.statuses(id).back(), "disconnected");
  EXPECT_EQ(sink.statuses(master).back(), "disconnected");
  EXPECT_EQ(sink.statuses(id).size(), 3u) << testing::PrintToString(sink.statuses(id));
}

// No server needed: nothing listens on the port.
TEST(RemoteTerminalNoServer, ClosedPortEndsWithTheClientsExitCode) {
  TestBackend backend;
  auto r = backend.call("ssh_connect", connect_args(quon::test::free_port(), "pw"));
  ASSERT_TRUE(r.ok());
  const std::string id = r.value()["sessionId"];
  auto& sink = backend.sink();
  ASSERT_TRUE(sink.wait_status(id, "disconnected", std::chrono::seconds(30)));
  EXPECT_TRUE(sink.wait_debug(id, "thread exit"));
  auto st = sink.status_events(id);
  ASSERT_GE(st.size(), 3u);
  EXPECT_EQ(st.front()["status"], "connecting");
  EXPECT_EQ(st[st.size() - 2]["code"], "SSH_PROCESS_EXIT");
  EXPECT_EQ(st[st.size() - 2]["message"], "ssh 已退出：Exited with code 255");
  EXPECT_NE(sink.output(id).find("Connection refused"), std::string::npos) << sink.output(id);
  // The client's complaint is not a session: never reported as connected.
  EXPECT_EQ(sink.statuses(id), (std::vector<std::string>{"connecting", "error", "disconnected"}));
}

TEST(RemoteTerminalNoServer, OptionLookingUserNameNeverReachesTheClient) {
  TestBackend backend;
  Json args = connect_args(22, "pw");
  args["username"] = "-oProxyCommand=touch /tmp/quon-should-not-exist";
  auto r = backend.call("ssh_connect", args);
  ASSERT_TRUE(r.ok());
  const std::string id = r.value()["sessionId"];
  auto& sink = backend.sink();
  ASSERT_TRUE(sink.wait_status(id, "disconnected"));
  EXPECT_TRUE(sink.wait_debug(id, "thread exit"));
  auto st = sink.status_events(id);
  ASSERT_EQ(st.size(), 3u);
  EXPECT_EQ(st[1]["code"], "SSH_ERROR");
  EXPECT_EQ(st[1]["message"], "invalid user name for ssh");
  EXPECT_NE(::access("/tmp/quon-should-not-exist", F_OK), 0);
}
