// Which parked session serves which server: the way in and the way there are part of the key,
// the secrets never.
#include <gtest/gtest.h>

#include "sftp/sftp_pool.h"

namespace quon {
namespace {

TEST(PoolKey, AnotherWayInOrThroughAnotherHostIsAnotherSession) {
  // The common base: each variant below starts from a copy and changes only what its comparison is
  // about.
  const ConnectionInfo plain{"a", "10.0.0.5", "deploy", "pw-one", 22};
  ConnectionInfo other_password = plain;
  other_password.serverId = "b";
  other_password.password = "pw-two";
  ConnectionInfo by_key = plain;
  by_key.authMethod = AuthMethod::Key;
  by_key.keyPath = "/home/u/.ssh/id_ed25519";
  by_key.passphrase = "phrase-1";
  ConnectionInfo other_key = by_key;
  other_key.keyPath = "/home/u/.ssh/id_rsa";
  ConnectionInfo by_agent = plain;
  by_agent.authMethod = AuthMethod::Agent;
  JumpHop bastion;
  bastion.host = "bastion.example";
  bastion.username = "ops";
  bastion.password = "pw-jump";
  ConnectionInfo behind = plain;
  behind.jumps = {bastion};
  ConnectionInfo behind_other = behind;
  // Differs from `behind` in the port of the hop alone, so the key must include more of a hop than
  // its host.
  behind_other.jumps[0].port = 2222;
  ConnectionInfo behind_alias = plain;
  behind_alias.jumps = {JumpHop{.host = "b", .alias = "b"}};
  behind_alias.jumps[0].authMethod = AuthMethod::Config;

  // The form password servers have always had, which the page's own debug view shows.
  EXPECT_EQ(pool_key(plain), "deploy|10.0.0.5|22");
  // The server id and the password differ here, yet the key is the same, so one session can serve
  // both entries.
  EXPECT_EQ(pool_key(other_password), pool_key(plain));
  const ConnectionInfo distinct[] = {plain,  by_key,       other_key,   by_agent,
                                     behind, behind_other, behind_alias};
  // Compares each pair once; starting j at i + 1 keeps a key from being compared with itself.
  for (std::size_t i = 0; i < std::size(distinct); ++i) {
    for (std::size_t j = i + 1; j < std::size(distinct); ++j)
      EXPECT_NE(pool_key(distinct[i]), pool_key(distinct[j])) << i << " " << j;
    const std::string key = pool_key(distinct[i]);
    // Searches the whole key text, so a secret would be found wherever it was put, including the
    // part for a jump host.
    for (const char* secret : {"pw-one", "pw-jump", "phrase-1"})
      EXPECT_EQ(key.find(secret), std::string::npos) << key;
  }
}

TEST(PoolKey, OnlyFailuresARetryWouldRepeatEndTheAttempts) {
  // These carry a code that another attempt with the same settings would meet again.
  for (const char* code : {"HOST_KEY_UNKNOWN", "AUTH_KEY_REFUSED", "KEY_PASSPHRASE_WRONG",
                           "AGENT_MISSING", "PASSWORD_NOT_ACCEPTED", "CONFIG_ALIAS_UNKNOWN"})
    EXPECT_TRUE(connect_failure_is_final(AppError::coded(code, "x"))) << code;
  // The last one has the code's name only as its message text, so the decision must rest on the
  // code and not on the text.
  for (const AppError& e :
       {AppError::coded("AUTH_FAILED", "x"), AppError::coded("SSH_TIMEOUT", "x"),
        AppError::coded("SSH_UPLOAD_JUMP", "x"), AppError::io("AGENT_MISSING")})
    EXPECT_FALSE(connect_failure_is_final(e)) << e.code() << e.text();
}

}  // namespace
}  // namespace quon
