// The user's OpenSSH config as the import dialog lists it and as the real `ssh -G` resolves it,
// on a fixture config with Include lines, patterns and a non-default Port.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness/test_sshd.h"
#include "ssh/ssh_config.h"

namespace quon {
namespace {

using test::TempDir;

// Creates the parent folders first, because an ofstream does not make them and would write nothing
// without them.
void spill(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Builds a fresh config tree for each test. The Include and IdentityFile paths are absolute, since
// OpenSSH looks up a relative Include under ~/.ssh, outside the fixture's folder.
class SshConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.path();
    config_ = d + "/config";
    // Order matters to the client, which keeps the first value it finds for most options. Thus
    // alpha stays with "User alice", although "Host *" further down sets "User fallback".
    // IdentityFile is an exception: its lines add up.
    spill(config_,
          "# the user's own\n"
          "Include " +
              d +
              "/conf.d/*.conf\n"
              "Host alpha\n"
              "  HostName 127.0.0.1\n"
              "  Port 2201\n"
              "  User alice\n"
              "  IdentityFile " +
              d +
              "/keys/missing\n"
              "  IdentityFile " +
              d +
              "/keys/id_alpha\n"
              "  IdentityFile " +
              d +
              "/keys/id_%h_%p_%r\n"
              "Host beta gamma *.wild !neg ?x   # several names on one line\n"
              "  Port 2202\n"
              "  IdentitiesOnly yes\n"
              "Host=quoted \"spaced name\"\n"
              "  Include " +
              d +
              "/only-for-quoted\n"
              "Host *\n"
              "  Include " +
              d + "/extra " + d +
              "/not-there\n"
              "  User fallback\n"
              "Match host matched\n"
              "  User nobody\n");
    // The number prefixes fix the order in which the conf.d glob yields the files, so delta comes
    // before epsilon.
    spill(d + "/conf.d/10-a.conf",
          "Host delta\n  HostName delta.example\n  ProxyJump jumper@jump.example:2022,second\n");
    // The keyword is in capitals because OpenSSH keywords ignore case, and the listing must do so
    // too.
    spill(d + "/conf.d/20-b.conf", "HOST epsilon\n");
    spill(d + "/conf.d/skip.txt", "Host notincluded\n");
    // The nested Include stands before the Host line, so eta must be listed ahead of zeta. ALPHA
    // repeats alpha in another case and must not be listed a second time.
    spill(d + "/extra", "Include " + d + "/nested\nHost zeta ALPHA\n");
    spill(d + "/nested", "Host eta\n");
    spill(d + "/only-for-quoted", "Host theta\n");
    spill(d + "/keys/id_alpha", "x");
    spill(d + "/keys/id_127.0.0.1_2201_alice", "x");
  }

  TempDir dir_;
  std::string config_;
};

TEST_F(SshConfigTest, ConcreteHostNamesAreListedWithIncludesFollowedWhereTheyStand) {
  // Traced through the fixture: conf.d gives delta and epsilon, the main file gives alpha, beta,
  // gamma and quoted, and the Include under "Host *" gives eta and zeta.
  const std::vector<std::string> expected{"delta", "epsilon", "alpha", "beta",
                                          "gamma", "quoted",  "eta",   "zeta"};
  EXPECT_EQ(config_host_aliases(config_), expected);
  EXPECT_TRUE(config_has_alias(config_, "Alpha"));
  // These are absent for different reasons: a file outside the *.conf glob, an Include that holds
  // only under "Host quoted", a name that merely fits a pattern, a negated name, a name with a
  // blank, a Match line and a bare pattern.
  for (const char* absent :
       {"notincluded", "theta", "x.wild", "neg", "spaced name", "matched", "*"})
    EXPECT_FALSE(config_has_alias(config_, absent)) << absent;
  // A missing config counts as an empty one and is not an error.
  EXPECT_TRUE(config_host_aliases(dir_.path() + "/no-config").empty());
  EXPECT_EQ(alias_unknown("web").display(), "~/.ssh/config 中没有名为 web 的主机");
}

TEST_F(SshConfigTest, TheClientResolvesEachDestination) {
  auto alpha = resolve_destination(config_, "alpha");
  ASSERT_TRUE(alpha.ok()) << alpha.error().display();
  EXPECT_EQ(alpha->hostName, "127.0.0.1");
  EXPECT_EQ(alpha->port, 2201);
  EXPECT_EQ(alpha->user, "alice");
  // In the client's order, "%" tokens expanded, only files that exist.
  const std::vector<std::string> ids{dir_.path() + "/keys/id_alpha",
                                     dir_.path() + "/keys/id_127.0.0.1_2201_alice"};
  EXPECT_EQ(alpha->identityFiles, ids);
  EXPECT_TRUE(alpha->proxyJump.empty());
  EXPECT_FALSE(alpha->agentOff);

  auto delta = resolve_destination(config_, "delta");
  ASSERT_TRUE(delta.ok()) << delta.error().display();
  EXPECT_EQ(delta->hostName, "delta.example");
  // The value comes back as one unsplit string. Cutting it into hops is the work of
  // parse_proxy_jump, tested below.
  EXPECT_EQ(delta->proxyJump, "jumper@jump.example:2022,second");

  // A ProxyJump hop's own user and port, as -l and -p.
  auto beta = resolve_destination(config_, "beta", "bob", 2999);
  ASSERT_TRUE(beta.ok()) << beta.error().display();
  // With no HostName set for beta, the alias itself becomes the host name. The arguments win over
  // the file: 2999 over Port 2202, and bob over the fallback user.
  EXPECT_EQ(beta->hostName, "beta");
  EXPECT_EQ(beta->port, 2999);
  EXPECT_EQ(beta->user, "bob");
  EXPECT_TRUE(beta->agentOff);  // IdentitiesOnly: the agent is not asked

  // Nothing that the client would read as an option reaches it.
  for (const char* unsafe : {"-oProxyCommand=touch", "a b", "u@host", ""}) {
    auto r = resolve_destination(config_, unsafe);
    EXPECT_FALSE(r.ok()) << unsafe;
  }
}

TEST(SshConfig, ProxyJumpValuesSplitIntoHops) {
  struct Case {
    const char* value;
    // Within a hop, an empty user or a nullopt port means that the value did not give one.
    // Brackets around an IPv6 address are removed, so "[::1]:2200" yields host ::1 and port 2200.
    std::vector<ProxyHop> hops;  // empty: refused
  } cases[] = {
      {"jump", {{"", "jump", std::nullopt}}},
      {"u@jump:2022", {{"u", "jump", 2022}}},
      {"a,b@c:3,ssh://d@e:4/", {{"", "a", std::nullopt}, {"b", "c", 3}, {"d", "e", 4}}},
      {"[::1]:2200", {{"", "::1", 2200}}},
      {"me@[fe80::1]", {{"me", "fe80::1", std::nullopt}}},
      {"jump:0", {}},
      {"jump:99999", {}},
      {"a,,b", {}},
      {"-oProxyCommand=x", {}},
      {"[::1", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = parse_proxy_jump(c.value);
    if (c.hops.empty()) {
      EXPECT_FALSE(r.ok());
      // A refused value has no hops to read, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    ASSERT_EQ(r->size(), c.hops.size());
    for (std::size_t i = 0; i < c.hops.size(); ++i) {
      EXPECT_EQ((*r)[i].user, c.hops[i].user);
      EXPECT_EQ((*r)[i].host, c.hops[i].host);
      EXPECT_EQ((*r)[i].port, c.hops[i].port);
    }
  }
}

// A star may stand for nothing, while a question mark needs exactly one character, so "?x" matches
// "ax" but not "x". Matching here is case-sensitive, unlike the alias lookup above.
TEST(SshConfig, WildcardsMatchTheWholeName) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.conf", "a.conf", true},
      {"*.conf", "a.conf.bak", false},
      {"?x", "ax", true},
      {"?x", "x", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"*", "", true},
      {"exact", "exact", true},
      {"exact", "Exact", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

}  // namespace
}  // namespace quon
