#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "ssh/remote_terminal.h"
#include "ssh/session_id.h"

using quon::ChunkVerdict;
using quon::ConnectionInfo;
using quon::LoginRules;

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
// One chunk and what the client does with it: "P" types the password, "Y" types yes,
// "C" reports connected, "R" ends the session as refused, "-" nothing at all.
struct Step {
  std::string chunk;
  std::string expect;
};

std::string summarize(const ChunkVerdict& v, const std::string& password) {
  std::string s;
  if (v.answer) {
    if (*v.answer == password + "\r") {
      s += "P";
    } else if (*v.answer == "yes\r") {
      s += "Y";
    } else {
      s += "?" + *v.answer;
    }
  }
  if (v.connected) s += "C";
  if (v.refused) s += "R";
  return s.empty() ? "-" : s;
}
}  // namespace

TEST(LoginRules, PromptsAreAnsweredAndRefusalsActedOnOnlyWhileTheLoginIsInProgress) {
  const std::string pw = "pa$$ word";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool logged_in_at_end;
  } cases[] = {
      {"a normal login, then a shell that prints every phrase",
       {{"Warning: Permanently added '[127.0.0.1]:2222' (ED25519) to the list of known "
         "hosts.\r\n",
         "C"},
        {"alice@127.0.0.1's password: ", "P"},
        {"\r\n", "-"},
        {"Last login: Tue Dec 15 03:00:00 2026\r\n$ ", "-"},
        {"ls: cannot open directory '/root': Permission denied\r\n$ ", "-"},
        {"Authentication failed.\r\n", "-"},
        {"Are you sure you want to continue connecting (yes/no/[fingerprint])? ", "-"},
        {"Current password: ", "-"}},
       true},
      {"a wrong password is refused after the blank echo",
       {{"alice@127.0.0.1's password: ", "P"},
        {"\r\n", "C"},
        {"alice@127.0.0.1: Permission denied (password,keyboard-interactive).\r\n", "R"}},
       false},
      {"no password method: refused before any prompt",
       {{"alice@h: Permission denied (publickey).\r\n", "R"}},
       false},
      {"a host-key question is answered during the login",
       {{"The authenticity of host 'h' can't be established.\r\nAre you sure you want to "
         "continue connecting (yes/no/[fingerprint])? ",
         "Y"},
        {"yes\r\nWarning: Permanently added 'h' to the list of known hosts.\r\n", "C"},
        {"alice@h's password: ", "P"},
        {"\r\n$ ", "-"}},
       true},
      {"host key and password prompt in one chunk: only yes, the password later",
       {{"Are you sure you want to continue connecting (yes/no)? alice@h's password: ", "Y"},
        {"alice@h's password: ", "P"}},
       false},
      {"password prompt and refusal in one chunk types the password; a later refusal ends it",
       {{"Permission denied, please try again.\r\nalice@h's Password: ", "P"},
        {"Permission denied (password).\r\n", "R"}},
       false},
      {"upper-case prompt, control sequences before it",
       {{"\x1b[?25l", "C"},
        {"PASSWORD: ", "P"},
        {"  \r\n\t", "-"},
        {"\x1b]0;alice@h: ~\x07$ ", "-"}},
       true},
      {"a second password prompt during the login gets nothing",
       {{"Password: ", "P"}, {"Password: ", "-"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoginRules rules(pw);
    for (const auto& s : c.steps) {
      EXPECT_EQ(summarize(rules.on_chunk(s.chunk), pw), s.expect) << "chunk: " << s.chunk;
    }
    EXPECT_EQ(rules.logged_in(), c.logged_in_at_end);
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
