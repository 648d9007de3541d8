/*
 * Starts the client with its standard output on a pipe, gathers that output until end of file
 * under a deadline and a size cap, then turns the exit status into a result. The descriptors, the
 * spawn actions and the child each sit in an owner object, so a return from the middle of the read
 * loop also closes the pipe and ends the process.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/file_handles.h"
#include "ssh/ssh_program.h"

extern char** environ;

namespace quon {
namespace {

// Tested after each append, so the buffer can pass 1 MiB by at most one read of 8192 bytes before
// the call fails.
constexpr std::size_t kMaxOutput = 1 << 20;

struct SpawnActions {
  posix_spawn_file_actions_t a;
  SpawnActions() { posix_spawn_file_actions_init(&a); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&a); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// Reaps the child on every way out; one that is still running is killed first.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int wait() {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &st, 0);
    } while (r < 0 && errno == EINTR);
    // Once reaped, the pid may be given to another process; -1 keeps the destructor from killing
    // that one.
    pid_ = -1;
    return st;
  }

 private:
  pid_t pid_;
};

}  // namespace

AppResult<std::string> run_ssh_client(const std::vector<std::string>& args, int timeout_ms) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the client; the copy that dup2 puts on descriptor 1
  // does not inherit the flag and stays open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(AppError::os(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);

  std::vector<std::string> argv_text{kSshClient};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // Points into the strings of argv_text, which must stay unchanged until the spawn has returned.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(&actions.a, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.a, write_end.get(), 1);
  posix_spawn_file_actions_addopen(&actions.a, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // The error comes back as the return value, not in errno.
  const int rc = ::posix_spawnp(&pid, kSshClient, &actions.a, nullptr, argv.data(), environ);
  if (rc != 0)
    return fail(AppError::io(std::string("无法运行 ") + kSshClient + "：" + os_error_text(rc)));
  Child child(pid);
  // While this process holds a write end, read never reports end of file and the loop would run
  // into the deadline.
  write_end.reset();

  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Worked out anew each round, so neither a trickle of output nor a signal extends the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return fail(AppError::io(std::string(kSshClient) + " 没有按时结束"));
    pollfd p{read_end.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(AppError::os(errno));
    // The check at the top of the loop reports the timeout.
    if (n == 0) continue;
    char buf[8192];
    const ssize_t got = ::read(read_end.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(AppError::os(errno));
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
    if (out.size() > kMaxOutput) return fail(AppError::io(std::string(kSshClient) + " 输出过多"));
  }
  const int st = child.wait();
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    // A client ended by a signal is shown as shells do it: SIGKILL, 9, gives 137.
    return fail(AppError::io(std::string(kSshClient) + " 退出状态 " +
                             std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st))));
  }
  return out;
}

}  // namespace quon
