/*
 * Sets up two password accounts, runs a real sshd on a loopback port and hands the caller an
 * object that owns the process and its folder. start() goes in order: root and binary checks,
 * accounts, folder, host keys, then up to five rounds of picking a port, writing the config,
 * forking and probing until the port accepts. Once the object exists, its destructor cleans up
 * after a failed start as it does after a finished test. run_shell, free_port and TempDir also
 * serve tests directly.
 */
#include "harness/test_sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace quon::test {
namespace {

constexpr const char* kUser = "quontest";
// A throwaway account that only ever listens on 127.0.0.1 during tests.
constexpr const char* kPassword = "quon-Test-pw1";
// A second one with a password of its own: the target behind a jump host that the first logs in to.
constexpr const char* kOtherUser = "quontest2";
constexpr const char* kOtherPassword = "quon-Test-pw2-other";

// Inside single quotes only the quote itself is special, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Reads the password database instead of $HOME, so changing that variable does not lead to another
// set of keys.
std::string machine_cache_dir() {
  struct passwd* pw = getpwuid(getuid());
  std::string home = pw && pw->pw_dir ? pw->pw_dir : "/tmp";
  return home + "/.cache/quon-ssh-test-sshd";
}

// Makes all three types whatever the options offer and keeps any key file already there. The cache
// folder therefore yields the same keys run after run, while a new folder gets new ones.
bool ensure_host_keys(const std::string& dir, std::string* why) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    std::string key = dir + "/ssh_host_" + type + "_key";
    if (fs::exists(key)) continue;
    if (run_shell("ssh-keygen -q -t " + std::string(type) + " -N '' -f " + shell_quote(key) +
                  " >/dev/null 2>&1") != 0) {
      *why = "ssh-keygen failed for " + key;
      return false;
    }
  }
  return true;
}

bool ensure_account(const char* user, const char* password, std::string* why) {
  if (!getpwnam(user)) {
    if (run_shell(std::string("useradd -m -s /bin/bash ") + user + " >/dev/null 2>&1") != 0) {
      *why = "useradd failed";
      return false;
    }
  }
  // Runs for an existing account too, so one left by an earlier run gets the password the tests
  // use.
  if (run_shell(std::string("echo '") + user + ":" + password + "' | chpasswd") != 0) {
    *why = "chpasswd failed";
    return false;
  }
  return true;
}

bool port_accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    // A peer that leaves before saying who it is makes sshd log an error
    // ("kex_exchange_identification: Connection closed by remote host"), which reads like a
    // failure in a test run's output. Past the greetings, leaving is logged as mere information.
    timeval two_seconds{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &two_seconds, sizeof two_seconds);
    char c = 0;
    // Reads up to the end of the server's greeting line; a timeout, an error or a close ends the
    // loop as well and leaves the result true.
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n') {
    }
    static constexpr char kGreeting[] = "SSH-2.0-readiness-probe\r\n";
    // MSG_NOSIGNAL makes a vanished peer an ignored error here, where SIGPIPE would end the test
    // process. The minus one leaves out the string's terminating zero.
    [[maybe_unused]] auto sent = ::send(fd, kGreeting, sizeof kGreeting - 1, MSG_NOSIGNAL);
  }
  ::close(fd);
  return ok;
}

}  // namespace

int run_shell(const std::string& command) {
  int st = std::system(command.c_str());
  // system() returns a wait status, not an exit code: "exit 2" arrives as 512 on Linux and is
  // decoded to 2. A shell ended by a signal gives -1.
  if (st == -1 || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0, which asks the kernel to choose one at bind; getsockname then reads the
  // choice back into the same address.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "quon-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable, zero-terminated copy. On failure
  // path_ stays empty and the destructor removes nothing.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  path_ = ::mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

std::string TestSshd::user() {
  return kUser;
}
std::string TestSshd::password() {
  return kPassword;
}
std::string TestSshd::home() {
  struct passwd* pw = getpwnam(kUser);
  return pw && pw->pw_dir ? pw->pw_dir : "/home/quontest";
}
std::string TestSshd::other_user() {
  return kOtherUser;
}
std::string TestSshd::other_password() {
  return kOtherPassword;
}
std::string TestSshd::other_home() {
  struct passwd* pw = getpwnam(kOtherUser);
  return pw && pw->pw_dir ? pw->pw_dir : "/home/quontest2";
}

// why_not must point to a string; it is written only when the result is null.
std::unique_ptr<TestSshd> TestSshd::start(const SshdOptions& opts, std::string* why_not) {
  std::string why;
  if (geteuid() != 0) {
    *why_not = "needs root to create the test account and run sshd";
    return nullptr;
  }
  if (!fs::exists("/usr/sbin/sshd")) {
    *why_not = "/usr/sbin/sshd is missing (Debian package openssh-server)";
    return nullptr;
  }
  if (!ensure_account(kUser, kPassword, &why) ||
      !ensure_account(kOtherUser, kOtherPassword, &why)) {
    *why_not = why;
    return nullptr;
  }
  std::unique_ptr<TestSshd> s(new TestSshd());
  char tmpl[] = "/tmp/quon-sshd-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *why_not = "mkdtemp failed";
    return nullptr;
  }
  // Stored before the next step that can fail, so the destructor finds the folder to remove.
  s->dir_ = tmpl;
  std::string keys = opts.fresh_host_key ? s->dir_ + "/keys" : machine_cache_dir();
  if (!ensure_host_keys(keys, &why)) {
    *why_not = why;
    return nullptr;
  }
  // Debian's sshd will not start without this privilege separation folder.
  fs::create_directories("/run/sshd");
  ::chmod("/run/sshd", 0755);

  for (int attempt = 0; attempt < 5; ++attempt) {
    s->port_ = free_port();
    std::string conf = s->dir_ + "/sshd_config";
    {
      // The block around the stream closes it, so the whole config is on disk before sshd reads
      // it.
      std::ofstream c(conf);
      c << "Port " << s->port_ << "\n"
        << "ListenAddress 127.0.0.1\n";
      for (const auto& type : opts.host_keys)
        c << "HostKey " << keys << "/ssh_host_" << type << "_key\n";
      c << "PidFile " << s->dir_ << "/sshd.pid\n"
        << "UsePAM no\n"
        << "PasswordAuthentication yes\n"
        << "KbdInteractiveAuthentication no\n"
        << "PubkeyAuthentication no\n"
        << "PermitRootLogin no\n"
        << "AllowUsers " << kUser << " " << kOtherUser << "\n"
        << "MaxStartups 100\n"
        << "MaxSessions 100\n"
        << "MaxAuthTries 6\n"
        << "Subsystem sftp internal-sftp\n"
        << "LogLevel ERROR\n"
        << opts.extra_config << "\n";
    }
    pid_t pid = ::fork();
    // The child leads its own process group, so Ctrl-C in the terminal does not hit sshd directly.
    // -D keeps sshd in the foreground, which makes the forked pid the one stop() must signal and
    // reap.
    if (pid == 0) {
      ::setpgid(0, 0);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      // sshd re-executes itself for every connection and insists on an absolute argv[0].
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    s->pid_ = pid;
    // 200 rounds with 25 ms pauses give a slow server about five seconds, plus the time the probes
    // take.
    for (int i = 0; i < 200; ++i) {
      if (port_accepts(s->port_)) return s;
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        // The child is already reaped and its pid may be reused, so stop() must not signal it.
        s->pid_ = -1;
        break;  // most likely the port was taken meanwhile: try another
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    s->stop();
  }
  *why_not = "sshd did not start";
  return nullptr;
}

void TestSshd::stop() {
  // After a stop pid_ is -1, and kill() with -1 would signal every process this one may signal.
  // The check also makes a repeated stop, such as the destructor's, do nothing.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }
}

void TestSshd::kill_user_sessions() {
  run_shell(std::string("pkill -KILL -u ") + kUser + " >/dev/null 2>&1; pkill -f 'sshd: " + kUser +
            "' >/dev/null 2>&1");
}

TestSshd::~TestSshd() {
  // The server ends before its folder goes, since its config lies there.
  stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

}  // namespace quon::test
