// Remote terminal benchmarks against a bare `ssh -tt` in a pty to the same private sshd, in one
// run: keystroke-to-echo latency and `cat` throughput as they arrive at the event sink (with the
// JSON serialisation every real event pays). Prints figures and ratios; passes or fails nothing.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness/test_backend.h"
#include "harness/test_sshd.h"
#include "ssh/session_registry.h"

using Clock = std::chrono::steady_clock;
using quon::test::TestSshd;

namespace {

// Counts output as the shells' sinks do: serialised once, then handed on.
class CountingSink final : public quon::EventSink {
 public:
  void emit(std::string_view name, quon::Json payload) override {
    std::string text = payload.dump();
    std::lock_guard lk(mu_);
    if (name == "ssh-output") {
      const auto& d = payload["data"].get_ref<const std::string&>();
      bytes_ += d.size();
      tail_ += d;
      if (tail_.size() > 8192) tail_.erase(0, tail_.size() - 4096);
      ++chunks_;
    }
    cv_.notify_all();
  }
  // Waits until the output since the last mark contains `needle`.
  bool wait_for(const std::string& needle, std::chrono::milliseconds max) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, max, [&] { return tail_.find(needle) != std::string::npos; });
  }
  void mark() {
    std::lock_guard lk(mu_);
    tail_.clear();
  }
  std::uint64_t bytes() {
    std::lock_guard lk(mu_);
    return bytes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string tail_;
  std::uint64_t bytes_ = 0;
  std::uint64_t chunks_ = 0;
};

// The bare client: `ssh -tt` in a pty, password typed at its prompt, read 16 KiB at a time.
class BareSsh {
 public:
  explicit BareSsh(std::uint16_t port) {
    struct winsize ws {};
    ws.ws_col = 120;
    ws.ws_row = 40;
    pid_ = forkpty(&fd_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      std::string p = std::to_string(port);
      std::string dest = TestSshd::user() + "@127.0.0.1";
      execlp("ssh", "ssh", "-tt", "-p", p.c_str(), "-o", "StrictHostKeyChecking=accept-new", "-o",
             "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no", dest.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~BareSsh() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(fd_);
  }
  bool read_until(const std::string& needle, int timeout_ms, std::uint64_t* bytes = nullptr) {
    auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[16384];
    for (;;) {
      if (tail_.find(needle) != std::string::npos) return true;
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      if (bytes) *bytes += static_cast<std::uint64_t>(n);
      tail_.append(buf, static_cast<std::size_t>(n));
      if (tail_.size() > 8192) tail_.erase(0, tail_.size() - 4096);
    }
  }
  void write_all(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      ssize_t n = write(fd_, s.data() + off, s.size() - off);
      if (n > 0) off += static_cast<std::size_t>(n);
    }
  }
  void mark() { tail_.clear(); }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
  std::string tail_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[static_cast<std::size_t>(q * (v.size() - 1))];
}

constexpr int kKeys = 300;
// Keys as far apart as a fast typist's (as the wire driver sends them). Sent the moment the last
// echo arrived, each echo would come within the engine's quiet time of the one before and be
// gathered for its few milliseconds, as a stream's output is: a figure of no typist's.
constexpr auto kKeyGap = std::chrono::milliseconds(30);

template <class Send, class Wait, class Mark>
std::vector<double> keystrokes(Send send, Wait wait, Mark mark) {
  std::vector<double> ms;
  for (int i = 0; i < kKeys; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    std::this_thread::sleep_for(kKeyGap);
    mark();
    auto t0 = Clock::now();
    send(std::string(1, key));
    if (!wait(std::string(1, key))) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (i % 40 == 39) {  // clear the line now and then so it never wraps
      mark();
      send("\x15");
      wait("$ ");
    }
  }
  return ms;
}

}  // namespace

int main() {
  std::string why;
  auto sshd = TestSshd::start({}, &why);
  if (!sshd) {
    std::printf("terminal benchmarks skipped: %s\n", why.c_str());
    return 0;
  }
  const long mib =
      std::getenv("QUON_BENCH_CAT_MB") ? std::atol(std::getenv("QUON_BENCH_CAT_MB")) : 200;
  const std::string big = TestSshd::home() + "/bench-cat.txt";
  quon::test::run_shell(
      "yes 'the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJ' | head -c " +
      std::to_string(mib) + "M > " + big + " && chown " + TestSshd::user() + ": " + big);
  const std::string cat_cmd = "cat ~/bench-cat.txt; echo END-$((20+22))\r";

  // The person accepted the server's key on the page once; our terminal's ssh records none.
  {
    quon::test::TestBackend backend;
    const quon::Json where = {{"host", "127.0.0.1"}, {"port", sshd->port()}};
    auto probe = backend.call("ssh_host_key_probe", where);
    if (probe.ok() && probe.value()["state"] == "unknown") {
      quon::Json accept = where;
      for (const char* k : {"keyType", "key", "fingerprint"}) accept[k] = probe.value()[k];
      probe = backend.call("ssh_host_key_accept", accept);
    }
    if (!probe.ok()) {
      std::printf("the server's host key could not be accepted: %s\n", probe.error().c_str());
      return 1;
    }
  }

  // Ours.
  auto sink = std::make_shared<CountingSink>();
  auto registry = std::make_shared<quon::SessionRegistry>();
  quon::ConnectionInfo info{"bench", "127.0.0.1", TestSshd::user(), TestSshd::password(),
                            sshd->port()};
  auto id = registry->connect(sink, info);
  if (!id.ok() || !sink->wait_for("$ ", std::chrono::seconds(20))) {
    std::printf("our terminal did not reach a prompt\n");
    return 1;
  }
  auto ours =
      keystrokes([&](const std::string& s) { (void)registry->send(*id, s); },
                 [&](const std::string& n) { return sink->wait_for(n, std::chrono::seconds(5)); },
                 [&] { sink->mark(); });
  sink->mark();
  (void)registry->send(*id, "\x15");
  sink->wait_for("$ ", std::chrono::seconds(5));
  sink->mark();
  auto before = sink->bytes();
  auto t0 = Clock::now();
  (void)registry->send(*id, cat_cmd);
  sink->wait_for("END-42", std::chrono::seconds(300));
  double our_s = std::chrono::duration<double>(Clock::now() - t0).count();
  double our_mb = static_cast<double>(sink->bytes() - before) / our_s / 1e6;
  (void)registry->close(*id);

  // The bare client.
  BareSsh bare(sshd->port());
  bare.read_until("password:", 20000);
  bare.write_all(TestSshd::password() + "\r");
  bare.read_until("$ ", 20000);
  auto theirs = keystrokes([&](const std::string& s) { bare.write_all(s); },
                           [&](const std::string& n) { return bare.read_until(n, 5000); },
                           [&] { bare.mark(); });
  bare.mark();
  bare.write_all("\x15");
  bare.read_until("$ ", 5000);
  bare.mark();
  std::uint64_t bare_bytes = 0;
  t0 = Clock::now();
  bare.write_all(cat_cmd);
  bare.read_until("END-42", 300000, &bare_bytes);
  double bare_s = std::chrono::duration<double>(Clock::now() - t0).count();
  double bare_mb = static_cast<double>(bare_bytes) / bare_s / 1e6;

  std::printf(
      "keystroke to echo, median over %zu keys: ours %.3f ms (p90 %.3f), bare ssh %.3f ms (p90 "
      "%.3f); "
      "ratio %.2fx, added %.3f ms\n",
      ours.size(), median(ours), pct(ours, 0.9), median(theirs), pct(theirs, 0.9),
      median(theirs) > 0 ? median(ours) / median(theirs) : 0.0, median(ours) - median(theirs));
  std::printf(
      "cat of %ld MiB: ours %.1f MB/s at the event sink, bare ssh pty %.1f MB/s; ratio %.2fx\n",
      mib, our_mb, bare_mb, bare_mb > 0 ? our_mb / bare_mb : 0.0);
  quon::test::run_shell("rm -f " + big);
  return 0;
}
