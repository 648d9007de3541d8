#pragma once
// What the login tests of the terminal and of the file side both need around a real OpenSSH: a
// word quoted for sh, an ssh-agent of the test's own, and who holds a connection to a port.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "harness/test_sshd.h"

namespace quon::test {

inline std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct PipeClose {
  void operator()(std::FILE* f) const { ::pclose(f); }
};

// What `command` prints on its standard output.
inline std::string output_of(const std::string& command) {
  std::unique_ptr<std::FILE, PipeClose> p(::popen(command.c_str(), "r"));
  std::string out;
  char buf[4096];
  std::size_t n;
  while (p && (n = std::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// What `ss -tnp` says of the connections to 127.0.0.1:port: the process ids holding their client
// ends.
inline std::vector<pid_t> pids_connected_to(std::uint16_t port) {
  const std::string out =
      output_of("ss -tnpH state established '( dport = :" + std::to_string(port) +
                " and dst 127.0.0.1 )' 2>/dev/null");
  std::vector<pid_t> pids;
  for (std::size_t at = out.find("pid="); at != std::string::npos; at = out.find("pid=", at + 4))
    pids.push_back(static_cast<pid_t>(std::atoi(out.c_str() + at + 4)));
  return pids;
}

// Whether `pid` is `ancestor` or one of its children's children, by /proc.
inline bool descends_from(pid_t pid, pid_t ancestor) {
  for (int depth = 0; pid > 1 && depth < 64; ++depth) {
    if (pid == ancestor) return true;
    // "pid (name) state ppid ...": the name may hold spaces, so read past its last parenthesis.
    const std::string stat = whole_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    pid = parent;
  }
  return false;
}

// A private sshd that takes only the keys in `dir`/authorized_keys for the test account: the
// harness's lines allow passwords only, and the first value of a keyword wins, so a Match block
// overrides them. sshd reads the file as the test account, which must be able to reach it, and
// StrictModes would refuse a file under a shared temporary folder.
inline SshdOptions key_only_sshd(const std::string& dir) {
  ::chmod(dir.c_str(), 0755);
  ::chmod((dir + "/authorized_keys").c_str(), 0644);
  SshdOptions opts;
  opts.extra_config = "StrictModes no\nAuthorizedKeysFile " + dir +
                      "/authorized_keys\nMatch User " + TestSshd::user() +
                      "\n  PubkeyAuthentication yes\n  PasswordAuthentication no\n";
  return opts;
}

// An ssh-agent of the test's own on a socket in `dir`, holding the keys added to it; killed when
// it goes.
class TestAgent {
 public:
  explicit TestAgent(const std::string& dir) : socket_(dir + "/agent.sock") {
    const std::string env = dir + "/agent.env";
    if (run_shell("ssh-agent -s -a " + shell_quoted(socket_) + " > " + shell_quoted(env) +
                  " 2>/dev/null") != 0)
      return;
    // "SSH_AGENT_PID=1234; export SSH_AGENT_PID;"
    const std::string text = whole_file(env);
    const std::size_t at = text.find("SSH_AGENT_PID=");
    if (at != std::string::npos) pid_ = std::atoi(text.c_str() + at + 14);
  }
  ~TestAgent() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  TestAgent(const TestAgent&) = delete;
  TestAgent& operator=(const TestAgent&) = delete;

  bool running() const { return pid_ > 0; }
  const std::string& socket() const { return socket_; }
  bool add(const std::string& key) const {
    return run_shell("SSH_AUTH_SOCK=" + shell_quoted(socket_) + " ssh-add -q " + shell_quoted(key) +
                     " </dev/null >/dev/null 2>&1") == 0;
  }

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace quon::test
