/*
 * Launches a Python SSH script as a child process and hands a test its port. start() checks that
 * Python and its asyncssh module are there, forks, and waits on a pipe for the child's first line;
 * a failed step returns null with the reason in why_not. The returned object owns the process and
 * its log file, and its destructor ends both.
 */
#include "faults/fault_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quon::test {
namespace {

std::string script_path() {
  const char* src = std::getenv("QUON_SOURCE_DIR");
  std::string root = src ? src : QUON_SOURCE_DIR_AT_BUILD;
  return root + "/tests/faults/sftp_fault_server.py";
}

}  // namespace

std::unique_ptr<FaultServer> FaultServer::start(const std::vector<std::string>& faults,
                                                const std::string& root, std::string* why_not) {
  if (!std::filesystem::exists("/usr/bin/python3")) {
    *why_not = "/usr/bin/python3 is missing";
    return nullptr;
  }
  if (std::system("/usr/bin/python3 -c 'import asyncssh' >/dev/null 2>&1") != 0) {
    *why_not = "python3-asyncssh is not installed";
    return nullptr;
  }
  // Made before the fork, so that a return after pid_ is set ends and reaps the child through the
  // destructor.
  std::unique_ptr<FaultServer> s(new FaultServer());
  s->log_path_ = root + "/../fault-server-" + std::to_string(::getpid()) + "-" +
                 std::to_string(reinterpret_cast<std::uintptr_t>(s.get())) + ".log";
  std::vector<std::string> args = {"/usr/bin/python3", "-W", "ignore", script_path(),
                                   "--root",           root, "--log",  s->log_path_,
                                   "--lifetime",       "120"};
  for (const auto& f : faults) {
    args.push_back("--fault");
    args.push_back(f);
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    *why_not = "pipe failed";
    return nullptr;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  s->pid_ = pid;
  std::string out;
  char buf[256];
  pollfd p{fds[0], POLLIN, 0};
  // Bounded: the script prints its port within a second or two.
  for (int i = 0; i < 150 && out.find('\n') == std::string::npos; ++i) {
    // A quiet 100 ms uses up one of the 150 rounds, so a silent child costs about 15 seconds.
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (out.rfind("PORT ", 0) != 0) {
    *why_not = "fault server did not start";
    return nullptr;
  }
  // "PORT 40123\n" gives 40123: substr(5) skips the prefix and stoi stops at the newline.
  s->port_ = static_cast<std::uint16_t>(std::stoi(out.substr(5)));
  return s;
}

FaultServer::~FaultServer() {
  // Without a child pid_ is -1, and kill(-1) would signal every process the user may signal.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  std::filesystem::remove(log_path_, ec);
}

std::string FaultServer::log() const {
  std::ifstream in(log_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quon::test
