#pragma once
// A private OpenSSH sshd on 127.0.0.1 for tests and benchmarks: its own config and two test
// accounts, each with a password of its own. Needs root (to create the accounts and for sshd's
// privilege separation); where it cannot run, start() says why and callers skip.
//
// The ssh client reads known_hosts from the home folder in the password database, not from
// $HOME, so every run on a machine shares one known_hosts. The host keys therefore persist in a
// machine-wide cache folder: an entry recorded for a port that is used again never looks changed.
// A test that wants a changed key asks for a fresh one and gets a port of its own.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quon::test {

struct SshdOptions {
  bool fresh_host_key = false;  // a host key made for this server alone
  std::string extra_config;     // lines appended to sshd_config
  // The host key types the server offers ("ed25519", "ecdsa", "rsa"). A server that offers
  // fewer than all three gets a port of its own like any other, so the shared known_hosts never
  // sees its port with a set of keys that changed.
  std::vector<std::string> host_keys{"ed25519", "ecdsa", "rsa"};
};

class TestSshd {
 public:
  static std::unique_ptr<TestSshd> start(const SshdOptions& opts, std::string* why_not);
  ~TestSshd();
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  std::uint16_t port() const { return port_; }
  // The listening sshd; its children are the connections it serves.
  pid_t pid() const { return pid_; }
  static std::string user();
  static std::string password();
  // The test account's home folder on the "server" (the same machine).
  static std::string home();
  // A second account, with a password of its own, that every server admits too.
  static std::string other_user();
  static std::string other_password();
  static std::string other_home();
  // Stops the server; connections it accepted keep their own processes.
  void stop();
  // Kills every sshd process serving the test account's sessions (a dropped connection).
  static void kill_user_sessions();

 private:
  TestSshd() = default;
  std::string dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// A folder made for one test and removed with everything below it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a command with /bin/sh -c, returns its exit status (-1 when it could not run).
int run_shell(const std::string& command);
// A free TCP port on 127.0.0.1 (asked from the kernel; free when returned).
std::uint16_t free_port();

}  // namespace quon::test
