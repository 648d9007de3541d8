#include <gtest/gtest.h>

#include "harness/test_sshd.h"

using quon::test::TestSshd;

// The harness itself: the real ssh client logs in with the test password.
TEST(TestSshd, RealClientLogsInWithThePassword) {
  std::string why;
  auto sshd = TestSshd::start({}, &why);
  if (!sshd) GTEST_SKIP() << "sshd harness unavailable: " << why;
  quon::test::TempDir tmp;
  // sshpass is not needed: SSH_ASKPASS answers the prompt without a terminal.
  std::string askpass = tmp.path() + "/askpass";
  ASSERT_EQ(quon::test::run_shell("printf '#!/bin/sh\\necho %s\\n' '" + TestSshd::password() +
                                  "' > " + askpass + " && chmod 700 " + askpass),
            0);
  std::string cmd = "SSH_ASKPASS=" + askpass + " SSH_ASKPASS_REQUIRE=force setsid -w ssh -p " +
                    std::to_string(sshd->port()) +
                    " -o StrictHostKeyChecking=accept-new -o PubkeyAuthentication=no "
                    "-o PreferredAuthentications=password " +
                    TestSshd::user() + "@127.0.0.1 'test \"$(whoami)\" = " + TestSshd::user() +
                    "' </dev/null >/dev/null 2>&1";
  EXPECT_EQ(quon::test::run_shell(cmd), 0);
}
