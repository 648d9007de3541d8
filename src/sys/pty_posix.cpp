// POSIX pseudo-terminal: openpty, a forked child in its own session with the pty as its
// controlling terminal, and a non-blocking master shared by a reader and a writer.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sys/pty.h"

extern char** environ;

namespace quon::platform {
namespace {

// One owner per descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

AppError last_os_error() {
  return AppError::os(errno);
}

class PosixReader final : public PtyReader {
 public:
  PosixReader(Fd master, Fd wake) : master_(std::move(master)), wake_(std::move(wake)) {}

  AppResult<std::size_t> read(char* buf, std::size_t len) override {
    for (;;) {
      pollfd fds[2] = {{master_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error());
      }
      if (fds[1].revents) return std::size_t{0};
      ssize_t n = ::read(master_.get(), buf, len);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      // Linux reports a pty whose every child-side descriptor is closed as EIO: end of stream.
      if (errno == EIO) return std::size_t{0};
      return fail(last_os_error());
    }
  }

  void interrupt() override {
    const std::uint64_t one = 1;
    // An eventfd write only fails when the counter would overflow, which a few calls never do.
    [[maybe_unused]] auto r = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  Fd master_;
  Fd wake_;
};

class PosixWriter final : public PtyWriter {
 public:
  PosixWriter(Fd master, Fd wake) : master_(std::move(master)), wake_(std::move(wake)) {}

  AppResult<std::size_t> write_some(std::string_view data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(master_.get(), data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // A terminal whose child side is closed for good still says EAGAIN, not EIO, once its
        // input buffer is full, and will never take anything again.
        if (done == 0 && child_side_closed()) return fail(AppError::os(EIO));
        break;
      }
      if (done > 0) break;
      return fail(n < 0 ? last_os_error() : AppError::io("pty write returned 0"));
    }
    return done;
  }

  bool wait_writable(std::chrono::microseconds max) override {
    pollfd fds[2] = {{master_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(max);
    timespec limit{static_cast<time_t>(secs.count()),
                   static_cast<long>(std::chrono::nanoseconds(max - secs).count())};
    // An interrupted wait ends early; the caller looks again anyway.
    const int r = ::ppoll(fds, 2, &limit, nullptr);
    // Read the wake-ups that came, so that they do not end the next wait too.
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
    // POLLHUP or POLLERR: the child side is gone, and the write that follows says so.
    return r > 0 && fds[0].revents != 0;
  }

  void wake() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  bool child_side_closed() const {
    pollfd p{master_.get(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
  }

  Fd master_;
  Fd wake_;
};

std::uint32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255;
}

// Every process of the terminal's session: the shell, what it runs, and its background jobs,
// which a hang-up of the shell alone does not reliably reach (a shell killed before it passes the
// hang-up on leaves them running). Linux only tells session membership through /proc.
void signal_session(pid_t sid, int sig) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    std::string path = std::string("/proc/") + e->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp session ..."; comm may hold spaces and parentheses.
    const char* rp = std::strrchr(buf, ')');
    if (!rp) continue;
    char state = 0;
    long ppid = 0, pgrp = 0, session = 0;
    if (std::sscanf(rp + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
    if (session == sid) ::kill(static_cast<pid_t>(pid), sig);
  }
  ::closedir(proc);
}

// Readable once the process has ended, so that its exit can be waited for with a time limit;
// invalid where the kernel has no pidfd_open.
Fd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return Fd();
#endif
}

class PosixChild final : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid), exited_(open_pidfd(pid)) {}
  ~PosixChild() override {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }

  AppResult<std::optional<std::uint32_t>> try_wait() override {
    if (reaped_) return std::optional<std::uint32_t>(code_);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(last_os_error());
    if (r == 0) return std::optional<std::uint32_t>{};
    reaped_ = true;
    code_ = exit_code_of(status);
    return std::optional<std::uint32_t>(code_);
  }

  AppResult<std::optional<std::uint32_t>> wait_for(std::chrono::milliseconds max) override {
    const auto deadline = std::chrono::steady_clock::now() + max;
    for (;;) {
      auto st = try_wait();
      if (!st.ok() || st->has_value()) return st;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return st;
      pollfd p{exited_.get(), POLLIN, 0};
      if (!exited_.valid() ||
          (::poll(&p, 1, static_cast<int>(left.count()) + 1) < 0 && errno != EINTR)) {
        // A kernel without pidfd_open (before Linux 5.3, or a sandbox that refuses it) gives
        // nothing to wait on: look again shortly.
        ::usleep(10'000);
      }
    }
  }

  AppResult<void> kill() override {
    // Once reaped the pid may belong to someone else: never signal it again.
    if (reaped_) return {};
    // A hang-up first, as when a terminal window closes: an interactive shell passes it on to
    // its jobs, and gets to leave cleanly (history saved, say) before it is forced.
    // The child leads its own session, so the session id is its pid.
    if (::kill(pid_, SIGHUP) < 0 && errno != ESRCH) return fail(last_os_error());
    signal_session(pid_, SIGHUP);
    auto st = wait_for(std::chrono::milliseconds(100));
    if (!st.ok()) return {};
    if (st->has_value()) {
      signal_session(pid_, SIGKILL);  // jobs that ignored the hang-up
      return {};
    }
    signal_session(pid_, SIGKILL);
    if (::kill(pid_, SIGKILL) < 0 && errno != ESRCH) return fail(last_os_error());
    return {};
  }

  AppResult<std::uint32_t> wait() override {
    if (reaped_) return code_;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(last_os_error());
    reaped_ = true;
    code_ = exit_code_of(status);
    return code_;
  }

  std::int64_t pid() const override { return pid_; }

 private:
  pid_t pid_;
  Fd exited_;  // see open_pidfd
  bool reaped_ = false;
  std::uint32_t code_ = 0;
};

// PATH lookup happens before fork, where allocating is still allowed.
AppResult<std::string> resolve_program(const std::string& program) {
  if (program.empty()) return fail(AppError::os(ENOENT));
  if (program.find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  std::string path = path_env && *path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  int last_err = ENOENT;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      last_err = EACCES;
    }
    start = end + 1;
  }
  return fail(AppError::os(last_err));
}

// environ with `overrides` set on top, as owned strings plus the pointer array execve wants.
struct Environment {
  std::vector<std::string> entries;
  std::vector<char*> ptrs;
};

Environment build_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  Environment env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : overrides) {
      if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) env.entries.emplace_back(entry);
  }
  for (const auto& [k, v] : overrides) env.entries.push_back(k + "=" + v);
  for (auto& s : env.entries) env.ptrs.push_back(s.data());
  env.ptrs.push_back(nullptr);
  return env;
}

// Between fork and exec only async-signal-safe calls: report errno through the pipe and leave.
[[noreturn]] void child_fail(int report_fd) {
  int err = errno;
  [[maybe_unused]] auto r = ::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

void close_other_descriptors(int keep) {
  // close_range is one call where the kernel has it; the loop is the fallback for older ones.
  if (::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0 &&
      ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) {
    return;
  }
  long max_fd = ::sysconf(_SC_OPEN_MAX);
  if (max_fd < 0 || max_fd > 65536) max_fd = 65536;
  for (int fd = 3; fd < max_fd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

class PosixPty final : public Pty {
 public:
  PosixPty(Fd master, Fd slave) : master_(std::move(master)), slave_(std::move(slave)) {}

  AppResult<void> resize(PtySize size) override {
    winsize ws{};
    ws.ws_col = size.cols;
    ws.ws_row = size.rows;
    if (::ioctl(master_.get(), TIOCSWINSZ, &ws) < 0) return fail(last_os_error());
    return {};
  }

  std::optional<PtyMode> mode() const override {
    // On Linux the master reports the line discipline the child side has set: the same
    // settings the child's tcsetattr changed.
    termios t{};
    if (::tcgetattr(master_.get(), &t) < 0) return std::nullopt;
    return PtyMode{(t.c_lflag & ICANON) != 0, (t.c_lflag & ECHO) != 0};
  }

  AppResult<std::unique_ptr<ChildProcess>> spawn(const CommandSpec& cmd) override {
    if (!slave_.valid()) return fail(AppError::io("the terminal already has its child"));
    auto path = resolve_program(cmd.program);
    if (!path) return fail(std::move(path.error()));

    std::vector<std::string> argv_store;
    argv_store.push_back(cmd.program);
    argv_store.insert(argv_store.end(), cmd.args.begin(), cmd.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    Environment env = build_environment(cmd.env);
    const char* cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr;

    int report[2];
    if (::pipe2(report, O_CLOEXEC) < 0) return fail(last_os_error());
    Fd report_read(report[0]), report_write(report[1]);

    pid_t pid = ::fork();
    if (pid < 0) return fail(last_os_error());
    if (pid == 0) {
      // A backend started with its standard descriptors closed hands out 0..2 for ours; lift
      // both above 2 so the dup2 calls below cannot overwrite them.
      const int slave = ::fcntl(slave_.get(), F_DUPFD_CLOEXEC, 3);
      const int rfd = ::fcntl(report_write.get(), F_DUPFD_CLOEXEC, 3);
      if (slave < 0 || rfd < 0) ::_exit(127);
      // Signals ignored or blocked in the backend (SIGPIPE, say) must not stay so in a shell.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
      }
      if (::setsid() < 0) child_fail(rfd);
      if (::ioctl(slave, TIOCSCTTY, 0) < 0) child_fail(rfd);
      if (::dup2(slave, 0) < 0 || ::dup2(slave, 1) < 0 || ::dup2(slave, 2) < 0) child_fail(rfd);
      if (cwd && ::chdir(cwd) < 0) child_fail(rfd);
      close_other_descriptors(rfd);
      ::execve(path->c_str(), argv.data(), env.ptrs.data());
      child_fail(rfd);
    }

    auto child = std::make_unique<PosixChild>(pid);
    report_write.reset();
    // The child holds the terminal now; our copy would keep the stream from ever ending.
    slave_.reset();
    int err = 0;
    ssize_t n;
    do {
      n = ::read(report_read.get(), &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof err)) {
      (void)child->wait();
      return fail(AppError::os(err));
    }
    return std::unique_ptr<ChildProcess>(std::move(child));
  }

  AppResult<std::unique_ptr<PtyReader>> take_reader() override {
    if (reader_taken_) return fail(AppError::io("the reader was already taken"));
    int dup = ::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return fail(last_os_error());
    Fd copy(dup);
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail(last_os_error());
    reader_taken_ = true;
    return std::unique_ptr<PtyReader>(std::make_unique<PosixReader>(std::move(copy), Fd(wake)));
  }

  AppResult<std::unique_ptr<PtyWriter>> take_writer() override {
    if (writer_taken_) return fail(AppError::io("the writer was already taken"));
    int dup = ::fcntl(master_.get(), F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return fail(last_os_error());
    Fd copy(dup);
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail(last_os_error());
    writer_taken_ = true;
    return std::unique_ptr<PtyWriter>(std::make_unique<PosixWriter>(std::move(copy), Fd(wake)));
  }

 private:
  Fd master_;
  Fd slave_;
  bool reader_taken_ = false;
  bool writer_taken_ = false;
};

}  // namespace

AppResult<std::unique_ptr<Pty>> open_pty(PtySize size) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) < 0) return fail(last_os_error());
  Fd m(master), s(slave);
  // Neither end may leak into other children the backend starts.
  if (::fcntl(m.get(), F_SETFD, FD_CLOEXEC) < 0 || ::fcntl(s.get(), F_SETFD, FD_CLOEXEC) < 0) {
    return fail(last_os_error());
  }
  // Non-blocking master: the reader waits in poll (so it can be interrupted) and the writer
  // never stalls the session thread on a child that stopped reading. Both share this flag
  // through their duplicates, which is what we want.
  int flags = ::fcntl(m.get(), F_GETFL);
  if (flags < 0 || ::fcntl(m.get(), F_SETFL, flags | O_NONBLOCK) < 0) return fail(last_os_error());
  return std::unique_ptr<Pty>(std::make_unique<PosixPty>(std::move(m), std::move(s)));
}

}  // namespace quon::platform
