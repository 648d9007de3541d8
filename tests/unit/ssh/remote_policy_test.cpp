#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "harness/recording_sink.h"
#include "ssh/remote_terminal.h"
#include "terminal/session_id.h"

using quon::ConnectionInfo;

using quon::AuthMethod;
using quon::JumpHop;

TEST(SshArguments, EachWayToLogInGetsItsOwnOptionsAndJumpsGoOnOneList) {
  const std::vector<std::string> common = {"-tt",
                                           "-o",
                                           "ConnectTimeout=10",
                                           "-o",
                                           "ServerAliveInterval=10",
                                           "-o",
                                           "ServerAliveCountMax=3",
                                           "-o",
                                           "StrictHostKeyChecking=yes"};
  const std::vector<std::string> password = {
      "-p", "2222",
      "-o", "PreferredAuthentications=password,keyboard-interactive",
      "-o", "PubkeyAuthentication=no",
      "-o", "NumberOfPasswordPrompts=1"};
  const JumpHop jump{"10.0.0.1", 2200, "jo", "jpw"};
  const JumpHop keyed{"::1", 22, "kim", "", AuthMethod::Key, "/k/id_ed25519", "kpp"};
  const JumpHop alias{"bastion", 22, "", "", AuthMethod::Config, "", "", "bastion"};
  struct Case {
    const char* name;
    AuthMethod method;
    std::vector<JumpHop> jumps;
    std::vector<std::string> tail;  // after the common options
  } cases[] = {
      {"password", AuthMethod::Password, {}, {}},
      {"key file",
       AuthMethod::Key,
       {},
       {"-p", "2222", "-i", "/home/a/.ssh/id_ed25519", "-o", "IdentitiesOnly=yes", "-o",
        "PreferredAuthentications=publickey", "-o", "NumberOfPasswordPrompts=2",
        "alice@example.org"}},
      {"agent",
       AuthMethod::Agent,
       {},
       {"-p", "2222", "-o", "PreferredAuthentications=publickey", "alice@example.org"}},
      {"config alias: no port, user or identity of ours", AuthMethod::Config, {}, {"example.org"}},
      {"password through one jump", AuthMethod::Password, {jump}, {"-J", "jo@10.0.0.1:2200"}},
      {"password through two jumps, a keyed IPv6 one and an alias",
       AuthMethod::Password,
       {keyed, alias},
       {"-J", "kim@[::1]:22,bastion"}},
      {"alias through a jump",
       AuthMethod::Config,
       {jump},
       {"-J", "jo@10.0.0.1:2200", "example.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionInfo info{"srv-1", "example.org", "alice", "s3cret", 2222};
    info.authMethod = c.method;
    info.keyPath = "/home/a/.ssh/id_ed25519";
    info.passphrase = "pp";
    info.jumps = c.jumps;
    std::vector<std::string> expected = common;
    if (c.method == AuthMethod::Password) {
      expected.insert(expected.end(), password.begin(), password.end());
    }
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    if (c.method == AuthMethod::Password) expected.push_back("alice@example.org");
    const auto args = quon::ssh_arguments(info);
    EXPECT_EQ(args, expected);
    for (const auto& a : args) {
      for (const char* secret : {"s3cret", "pp", "jpw", "kpp"}) {
        EXPECT_EQ(a.find(secret), std::string::npos) << a;
      }
    }
  }
}

TEST(SshArguments, DestinationsThatWouldBeReadAsOptionsOrAnotherHostAreRefused) {
  struct Case {
    std::string user, host;
    bool safe;
  } cases[] = {
      {"alice", "example.org", true},
      {"alice@corp", "10.0.0.1", true},  // ssh splits at the last "@"
      {"alice", "::1", true},
      {"-oProxyCommand=touch /tmp/x", "h", false},
      {"alice", "-oProxyCommand=touch /tmp/x", false},
      {"alice", "evil.example@good.example", false},
      {"al ice", "h", false},
      {"alice", "h\n-oX", false},
      {"", "h", false},
      {"alice", "", false},
  };
  for (const auto& c : cases) {
    ConnectionInfo info{"s", c.host, c.user, "pw", 22};
    EXPECT_EQ(!quon::unsafe_destination(info).has_value(), c.safe) << c.user << " @ " << c.host;
    // The same names as a jump, where a "," would also split one hop into two.
    ConnectionInfo via{"s", "target", "bob", "pw", 22};
    via.jumps.push_back(JumpHop{c.host, 22, c.user});
    EXPECT_EQ(!quon::unsafe_destination(via).has_value(), c.safe) << c.user << " @ " << c.host;
  }
  struct Other {
    const char* name;
    ConnectionInfo info;
    bool safe;
  } others[] = {
      {"an alias needs no user", {"s", "myalias", "", "", 22, AuthMethod::Config}, true},
      {"an alias read as an option", {"s", "-oX", "", "", 22, AuthMethod::Config}, false},
      {"a key file read as an option",
       {"s", "h", "a", "", 22, AuthMethod::Key, "-oProxyCommand=x"},
       false},
      {"no key file", {"s", "h", "a", "", 22, AuthMethod::Key, ""}, false},
      {"a key file path with a space", {"s", "h", "a", "", 22, AuthMethod::Key, "/k/my key"}, true},
      {"a jump host with a comma",
       {"s", "h", "a", "", 22, AuthMethod::Password, "", "", {JumpHop{"j1,j2", 22, "u"}}},
       false},
      {"a jump alias with a comma",
       {"s",
        "h",
        "a",
        "",
        22,
        AuthMethod::Password,
        "",
        "",
        {JumpHop{"x", 22, "", "", AuthMethod::Config, "", "", "b1,b2"}}},
       false},
  };
  for (const auto& o : others) {
    EXPECT_EQ(!quon::unsafe_destination(o.info).has_value(), o.safe) << o.name;
  }
}

namespace {

using quon::platform::PtyMode;
using Clock = quon::LoginRules::Clock;

// The policy's view of the terminal: a mode the test sets, and what was typed.
class FakeTerminal final : public quon::TerminalIo {
 public:
  void type(std::string_view bytes) override { typed.append(bytes); }
  std::optional<PtyMode> mode() const override { return current; }
  std::optional<PtyMode> current;
  std::string typed;
};

// One turn of the session loop. mode: "ce" canonical with echo (ssh starts so, and asks host-key
// questions so), "c" canonical without echo (ssh reads a password), "raw" (the session runs),
// "none" (a platform without modes). chunk: output; empty for a turn without output.
// keys: the user typed before the turn. after: seconds since the start.
// expect: "P" the password typed, "Y" yes typed, "<text>" other text typed, "C" connected
// reported, "R" ended as a wrong password, "!CODE" ended with another code, "-" nothing at all.
struct Turn {
  std::string mode;
  std::string chunk;
  std::string expect;
  bool keys = false;
  int after = 0;
};

std::optional<PtyMode> mode_of(const std::string& m) {
  if (m == "ce") return PtyMode{true, true};
  if (m == "c") return PtyMode{true, false};
  if (m == "raw") return PtyMode{false, false};
  return std::nullopt;
}

struct LoginRun {
  explicit LoginRun(const std::string& password) : LoginRun(with_password(password)) {}
  explicit LoginRun(ConnectionInfo server) : info(std::move(server)) {
    policy = quon::make_remote_policy(sink, id, info, [this] { return now; });
  }
  static ConnectionInfo with_password(const std::string& password) {
    return ConnectionInfo{"srv", "h", "alice", password, 22};
  }
  // Runs one turn and sums up what the policy did in it.
  std::string turn(const Turn& t) {
    now = Clock::time_point{} + std::chrono::seconds(t.after);
    term.current = mode_of(t.mode);
    if (t.keys) policy->typed("x");
    term.typed.clear();
    const auto before = sink.statuses(id).size();
    auto r = t.chunk.empty() ? policy->idle(term) : policy->output(t.chunk, term);
    std::string s;
    if (term.typed == info.password + "\r") {
      s += "P";
    } else if (term.typed == "yes\r") {
      s += "Y";
    } else if (!term.typed.empty()) {
      s += "<" + term.typed + ">";
    }
    if (sink.statuses(id).size() > before) s += "C";
    if (r) {
      const bool refused = !r->ok() && r->error().display() == "账号或密码不正确";
      s += refused ? "R" : r->ok() ? "?end" : "!" + r->error().code();
      ended = true;
    }
    return s.empty() ? "-" : s;
  }

  std::string id = "sid";
  ConnectionInfo info;
  quon::test::RecordingSink sink;
  FakeTerminal term;
  Clock::time_point now{};
  std::unique_ptr<quon::TerminalPolicy> policy;
  bool ended = false;
};

}  // namespace

TEST(LoginRules, PromptsAreAnsweredOnlyWhileSshItselfAsksAndTheLoginEndsWhenTheTerminalGoesRaw) {
  const std::string pw = "pa$$ word";
  const std::string phrases =
      "password: x\r\nls: cannot open directory '/root': Permission denied\r\n"
      "Are you sure you want to continue connecting (yes/no/[fingerprint])? ";
  struct Case {
    const char* name;
    std::vector<Turn> turns;
  } cases[] = {
      {"a first login: host key, password, then a shell printing every phrase",
       {{"ce",
         "The authenticity of host '[127.0.0.1]:2222' can't be established.\r\nAre you sure you "
         "want to continue connecting (yes/no/[fingerprint])? ",
         "-"},  // never answered for the user
        {"ce", "", "-"},
        {"ce", "yes\r\nWarning: Permanently added '[127.0.0.1]:2222' (ED25519).\r\r\n", "-"},
        {"c", "\rquontest@127.0.0.1's password: ", "P"},
        {"c", "", "-"},
        {"ce", "\r\n", "-"},
        {"raw", "", "C"},
        {"raw", "Last login: today\r\n$ ", "-"},
        {"raw", phrases, "-"},
        {"raw", "alice@h's password: ", "-"},
        {"ce", "Permission denied (publickey).\r\n", "-"}}},  // raw once is over for good
      {"a reused connection asks nothing: raw at once, then cat of the phrases",
       {{"ce", "", "-"}, {"raw", "", "C"}, {"raw", phrases, "-"}, {"raw", "password: ", "-"}}},
      {"output read as the terminal went raw is already the session's",
       {{"raw", "Welcome\r\n" + phrases, "C"}, {"raw", "password: ", "-"}}},
      {"a wrong password is refused while ssh still owns the terminal",
       {{"c", "alice@h's password: ", "P"},
        {"ce", "\r\n", "-"},
        {"ce", "alice@h: Permission denied (password).\r\r\n", "R"}}},
      {"no password method: refused before any prompt, never connected",
       {{"ce", "alice@h: Permission denied (publickey).\r\r\n", "!PASSWORD_NOT_ACCEPTED"}}},
      {"a closed port is never reported connected",
       {{"ce", "ssh: connect to host 127.0.0.1 port 1: Connection refused\r\r\n", "-"},
        {"ce", "", "-"}}},
      {"a banner ending in password: with the echo on is not answered; the real prompt is",
       {{"ce", "Banner: type your password:", "-"}, {"c", "\r\nalice@h's password: ", "P"}}},
      {"a prompt that does not end the output is not answered",
       {{"c", "alice@h's password: \r\nsomething else", "-"}}},
      {"the user typed after the prompt was shown: never typed for them",
       {{"ce", "alice@h's password: ", "-"},
        {"c", "", "-", true},
        {"c", "", "-"},
        {"ce", "\r\n", "-"},
        {"raw", "", "C"}}},
      {"keys typed before the prompt was shown do not stop the answer",
       {{"ce", "", "-", true}, {"c", "alice@h's password: ", "P"}}},
      {"a second prompt of the login gets nothing; the refusal after it ends the run",
       {{"c", "alice@h's password: ", "P"},
        {"c", "Permission denied, please try again.\r\nalice@h's password: ", "R"}}},
      {"a banner that speaks of denied permission ends nothing; the prompt after it is answered",
       {{"ce", "Authorized users only. Permission denied (by policy) to others\r\n", "-"},
        {"ce", "Authentication failed attempts are logged.\r\n", "-"},
        {"c", "alice@h's password: ", "P"}}},
      {"no modes: a banner that speaks of denied permission ends nothing",
       {{"none", "Authorized users only. Permission denied to others.\r\n", "-"},
        {"none", "alice@h's password: ", "P"}}},
      {"the password typed by hand was wrong: ssh asks again, then gives up",
       {{"ce", "alice@h's password: ", "-"},
        {"c", "", "-", true},
        {"ce", "Permission denied, please try again.\r\n", "-"},
        {"ce", "alice@h: Permission denied (publickey,password).\r\r\n", "R"}}},
      {"retry phrase and first prompt in one chunk: the password, no refusal",
       {{"c", "Permission denied, please try again.\r\nalice@h's Password: ", "P"}}},
      {"host-key question in canonical mode without a question mark at the end: nothing",
       {{"ce", "Are you sure you want to continue connecting (yes/no)? x\r\n", "-"}}},
      {"upper-case prompt followed by cursor sequences", {{"c", "PASSWORD: \x1b[?25h", "P"}}},
      // Where the terminal has no modes, the text alone decides, with a time limit.
      {"no modes: a normal login",
       {{"none", "Are you sure you want to continue connecting (yes/no/[fingerprint])? ", "-"},
        {"none", "yes\r\nWarning: Permanently added 'h'.\r\n", "-"},
        {"none", "alice@h's password: ", "P"},
        {"none", "  \r\n\t", "-"},
        {"none", "\x1b]0;alice@h: ~\x07$ ", "C"},
        {"none", phrases, "-"}}},
      {"no modes: a refused login",
       {{"none", "alice@h's password: ", "P"},
        {"none", "\r\n", "-"},
        {"none", "Permission denied (password).\r\n", "R"}}},
      {"no modes: nothing asked, the login counts as over after the time limit",
       {{"none", "", "-", false, 1},
        {"none", "Last login: today\r\n", "-", false, 2},
        {"none", "", "C", false, 12},
        {"none", phrases, "-", false, 13}}},
      {"no modes: a closed port ends before the limit, never connected",
       {{"none", "ssh: connect to host h port 1: Connection refused\r\r\n", "-"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginRun run(pw);
    for (std::size_t i = 0; i < c.turns.size(); ++i) {
      const auto& t = c.turns[i];
      if (run.ended) break;
      EXPECT_EQ(run.turn(t), t.expect) << "turn " << i << " (" << t.mode << ") " << t.chunk;
    }
    // The password never reaches an event or a log.
    for (const auto& e : run.sink.events()) {
      EXPECT_EQ(e.payload.dump().find("pa$$"), std::string::npos) << e.payload.dump();
    }
  }
}

TEST(LoginRules, EachPromptGetsTheSecretOfTheHopItNamesOnceAndSshsRefusalsKeepTheirCause) {
  // The route: a password jump, a keyed jump and the server, each with a secret of its own.
  auto route = [](AuthMethod method) {
    ConnectionInfo info{"srv", "10.0.0.9", "tina", "targetpw", 22};
    info.authMethod = method;
    info.keyPath = "/home/a/.ssh/Target_Key";
    info.passphrase = method == AuthMethod::Key ? "targetpp" : "";
    info.jumps.push_back(JumpHop{"127.0.0.1", 2201, "jo", "jumppw"});
    info.jumps.push_back(
        JumpHop{"Bastion.Example", 22, "kim", "", AuthMethod::Key, "/k/id_ed25519", "kimpp"});
    return info;
  };
  auto alone = [](AuthMethod method) {
    ConnectionInfo info{"srv", "h", "alice", method == AuthMethod::Password ? "pw" : "", 22};
    info.authMethod = method;
    info.keyPath = "/k/id";
    info.passphrase = method == AuthMethod::Key ? "pp" : "";
    return info;
  };
  struct Case {
    const char* name;
    ConnectionInfo info;
    std::vector<Turn> turns;
  } cases[] = {
      {"the jump's password, the jump key's passphrase, then the server's password",
       route(AuthMethod::Password),
       {{"c", "jo@127.0.0.1's password: ", "<jumppw\r>"},
        {"ce", "\r\n", "-"},
        {"c", "Enter passphrase for key '/k/id_ed25519': ", "<kimpp\r>"},
        {"ce", "\r\n", "-"},
        {"c", "tina@10.0.0.9's password: ", "P"},
        {"raw", "", "C"}}},
      {"the hosts' names are matched without regard to case; the order does not matter",
       route(AuthMethod::Password),
       {{"c", "TINA@10.0.0.9's password: ", "P"},
        {"c", "\r\n(jo@127.0.0.1) Password: ", "<jumppw\r>"}}},
      {"a hop asking its password again: it was wrong, no second try",
       route(AuthMethod::Password),
       {{"c", "jo@127.0.0.1's password: ", "<jumppw\r>"},
        {"c", "Permission denied, please try again.\r\njo@127.0.0.1's password: ", "R"}}},
      {"a prompt naming no hop of the route is left to the user",
       route(AuthMethod::Password),
       {{"c", "eve@127.0.0.1's password: ", "-"}}},
      {"the server's key passphrase asked twice is a wrong passphrase",
       route(AuthMethod::Key),
       {{"c", "Enter passphrase for key '/home/a/.ssh/Target_Key': ", "<targetpp\r>"},
        {"ce", "\r\n", "-"},
        {"c", "Enter passphrase for key '/home/a/.ssh/Target_Key': ", "!KEY_PASSPHRASE_WRONG"}}},
      {"a refusal names the hop whose method it judges",
       route(AuthMethod::Key),
       {{"ce", "jo@127.0.0.1: Permission denied (publickey).\r\n", "!PASSWORD_NOT_ACCEPTED"}}},
      {"alone: a key refused",
       alone(AuthMethod::Key),
       {{"ce", "alice@h: Permission denied (publickey).\r\n", "!AUTH_KEY_REFUSED"}}},
      {"alone: the agent's keys refused",
       alone(AuthMethod::Agent),
       {{"ce", "alice@h: Permission denied (publickey).\r\n", "!AUTH_KEY_REFUSED"}}},
      {"alone: a password refused keeps its old text",
       alone(AuthMethod::Password),
       {{"c", "alice@h's password: ", "P"},
        {"ce", "alice@h: Permission denied (publickey,password).\r\n", "R"}}},
      {"alone: a key with no passphrase kept is left to the user, however often it is asked",
       [&] {
         auto i = alone(AuthMethod::Key);
         i.passphrase.clear();
         return i;
       }(),
       {{"c", "Enter passphrase for key '/k/id': ", "-"},
        {"c", "", "-", true},
        {"c", "\r\nEnter passphrase for key '/k/id': ", "-"}}},
      {"a host-key question is not answered, and the refusal after it is said as such",
       alone(AuthMethod::Password),
       {{"ce",
         "The authenticity of host 'h (127.0.0.1)' can't be established.\r\nAre you sure you "
         "want to continue connecting (yes/no/[fingerprint])? ",
         "-"},
        {"ce", "Host key verification failed.\r\n", "!HOST_KEY_REFUSED"}}},
      {"strict checking refusing an unknown key",
       alone(AuthMethod::Key),
       {{"ce",
         "No ED25519 host key is known for [127.0.0.1]:2222 and you have requested strict "
         "checking.\r\nHost key verification failed.\r\n",
         "!HOST_KEY_REFUSED"}}},
      {"a changed key",
       alone(AuthMethod::Password),
       {{"ce",
         "@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\r\n"
         "@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\r\n",
         "!HOST_KEY_CHANGED"}}},
      {"a banner line that only mentions host key verification ends nothing",
       alone(AuthMethod::Password),
       {{"ce", "Notice: host key verification failed attempts are logged\r\n", "-"}}},
      {"an alias ssh cannot resolve is named",
       alone(AuthMethod::Config),
       {{"ce", "ssh: Could not resolve hostname h: Name or service not known\r\n",
         "!CONFIG_ALIAS_UNKNOWN"}}},
      {"no modes: the jump's and the server's passwords each to their own prompt",
       route(AuthMethod::Password),
       {{"none", "jo@127.0.0.1's password: ", "<jumppw\r>"},
        {"none", "\r\n", "-"},
        {"none", "tina@10.0.0.9's password: ", "P"},
        {"none", "\r\n", "-"},
        {"none", "$ ", "C"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginRun run(c.info);
    for (std::size_t i = 0; i < c.turns.size(); ++i) {
      const auto& t = c.turns[i];
      ASSERT_FALSE(run.ended) << "ended before turn " << i;
      EXPECT_EQ(run.turn(t), t.expect) << "turn " << i << " (" << t.mode << ") " << t.chunk;
    }
    for (const auto& e : run.sink.events()) {
      for (const char* secret : {"jumppw", "kimpp", "targetpw", "targetpp"}) {
        EXPECT_EQ(e.payload.dump().find(secret), std::string::npos) << e.payload.dump();
      }
    }
  }
}

TEST(LoginRules, AnAliasThatSshCannotResolveIsNamedAsTheUserWroteIt) {
  ConnectionInfo info{"srv", "MyBox", "", "", 22};
  info.authMethod = AuthMethod::Config;
  LoginRun run(info);
  run.term.current = PtyMode{true, true};
  auto r = run.policy->output(
      "ssh: Could not resolve hostname mybox: Name or service not known\r\n", run.term);
  ASSERT_TRUE(r && !r->ok());
  EXPECT_EQ(r->error().code(), "CONFIG_ALIAS_UNKNOWN");
  EXPECT_EQ(r->error().text(), "~/.ssh/config 中没有名为 MyBox 的主机");
}

TEST(SessionId, IsAVersion4UuidInLowerCaseAndFreshEachTime) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string id = quon::make_session_id();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}
