#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "harness/recording_sink.h"
#include "ssh/remote_terminal.h"
#include "terminal/session_id.h"

using quon::ConnectionInfo;

TEST(SshArguments, FixedListEndsWithUserAtHostAndNeverThePassword) {
  ConnectionInfo info{"srv-1", "example.org", "alice", "s3cret", 2222};
  const std::vector<std::string> expected = {
      "-tt",
      "-p",
      "2222",
      "-o",
      "ConnectTimeout=10",
      "-o",
      "ServerAliveInterval=10",
      "-o",
      "ServerAliveCountMax=3",
      "-o",
      "StrictHostKeyChecking=accept-new",
      "-o",
      "PreferredAuthentications=password,keyboard-interactive",
      "-o",
      "PubkeyAuthentication=no",
      "-o",
      "NumberOfPasswordPrompts=1",
      "alice@example.org"};
  EXPECT_EQ(quon::ssh_arguments(info), expected);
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
// expect: "P" the password typed, "Y" yes typed, "C" connected reported, "R" ended as refused,
// "-" nothing at all.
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
  explicit LoginRun(const std::string& password) {
    info.password = password;
    policy = quon::make_remote_policy(sink, id, info, [this] { return now; });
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
      s += "?" + term.typed;
    }
    if (sink.statuses(id).size() > before) s += "C";
    if (r) {
      const bool refused = !r->ok() && r->error().display() == "账号或密码不正确";
      s += refused ? "R" : "?end";
      ended = true;
    }
    return s.empty() ? "-" : s;
  }

  std::string id = "sid";
  ConnectionInfo info{"srv", "h", "alice", "", 22};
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
         "Y"},
        {"ce", "", "-"},  // ssh has not read the answer yet: it is not typed twice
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
       {{"ce", "alice@h: Permission denied (publickey).\r\r\n", "R"}}},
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
       {{"none", "Are you sure you want to continue connecting (yes/no/[fingerprint])? ", "Y"},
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
