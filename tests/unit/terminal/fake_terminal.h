#pragma once
// A recording stand-in for the pty seam (sys/pty.h), and a clock a test steps by hand, for the
// terminal session's own rules: pacing, back-pressure, input that waits, the end of a run.
//
// A FakeTerminal is the script the test holds; the Pty, reader, writer and child the session
// takes from it are views of that script, so the test can feed and inspect them while the
// session owns them.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sys/pty.h"
#include "terminal/terminal_clock.h"

namespace quon::test {

// Time that passes only when the test advances it, or when a wait has nothing left that could
// end it: a session stepped on the test's own thread then never blocks, and the clock shows
// exactly which deadline each wait had.
class SteppedClock final : public TerminalClock {
 public:
  time_point now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void advance(std::chrono::microseconds d) {
    std::lock_guard lk(mu_);
    now_ += d;
  }
  // A wait that nothing else can end lasts until its deadline, which the clock then shows.
  bool wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, time_point deadline,
                  const std::function<bool()>& ready) const override {
    if (ready()) return true;
    {
      std::lock_guard lk(mu_);
      now_ = std::max(now_, deadline);
    }
    return ready();
  }

 private:
  mutable std::mutex mu_;
  // Moved on by a wait, which the clock interface has as const.
  mutable time_point now_ = time_point(std::chrono::hours(1));
};

class FakeTerminal {
 public:
  static constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

  // With a stepped clock, the writer's and the child's waits end as if their time ran out
  // (moving the clock) instead of waiting; without one they wait for real, up to their limit,
  // or with `unbounded_waits` for their event only.
  explicit FakeTerminal(SteppedClock* clock = nullptr) : clock_(clock) {}
  bool unbounded_waits = false;

  // ---- What the test does

  // The start step that fails: "open", "spawn", "reader", "writer", or none.
  std::string fail_step;
  std::optional<platform::PtyMode> mode;

  // One read's worth of output.
  void feed(std::string chunk) {
    {
      std::lock_guard lk(mu_);
      chunks_.push_back(std::move(chunk));
    }
    cv_.notify_all();
  }
  // Every read returns this many bytes of 'y' at once, as a flood would.
  void flood(std::size_t chunk) {
    {
      std::lock_guard lk(mu_);
      flood_ = chunk;
    }
    cv_.notify_all();
  }
  // The terminal's other side closes: reads return the end of the stream once fed output is
  // read.
  void end_stream() {
    {
      std::lock_guard lk(mu_);
      stream_ended_ = true;
    }
    cv_.notify_all();
  }
  void exit(std::uint32_t code) {
    {
      std::lock_guard lk(mu_);
      exit_code_ = code;
    }
    cv_.notify_all();
  }
  // How many bytes the terminal's input takes before it is full (kUnlimited at first).
  void set_input_room(std::size_t bytes) {
    {
      std::lock_guard lk(mu_);
      room_ = bytes;
    }
    cv_.notify_all();
  }

  // Waits until the reader has handed out everything fed and waits for more: all of it is
  // queued for the session by then.
  bool wait_reader_idle(std::chrono::seconds max = std::chrono::seconds(30)) {
    return wait([&] { return chunks_.empty() && reads_waiting_ > 0; }, max);
  }
  // Waits until `pred` holds over the script's state (under its lock).
  bool wait(const std::function<bool()>& pred, std::chrono::seconds max) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, max, pred);
  }
  // Runs `f` under the script's lock, for a consistent look at what it recorded.
  template <class F>
  auto inspect(F&& f) {
    std::lock_guard lk(mu_);
    return f();
  }

  // ---- What was recorded (read under inspect() or wait())

  std::uint64_t bytes_read = 0;
  std::string written;
  std::size_t write_calls = 0;
  std::size_t writable_waits = 0;
  std::size_t wakes = 0;
  std::vector<std::chrono::microseconds> writable_limits;
  std::vector<platform::PtySize> resizes;
  std::vector<std::chrono::milliseconds> exit_waits;
  bool killed = false;
  bool waited = false;

  std::unique_ptr<platform::Pty> make_pty() { return std::make_unique<Pty>(*this); }

 private:
  class Reader final : public platform::PtyReader {
   public:
    explicit Reader(FakeTerminal& t) : t_(t) {}
    AppResult<std::size_t> read(char* buf, std::size_t len) override {
      std::unique_lock lk(t_.mu_);
      ++t_.reads_waiting_;
      t_.cv_.notify_all();
      t_.cv_.wait(lk, [&] {
        return t_.interrupted_ || !t_.chunks_.empty() || t_.flood_ || t_.stream_ended_;
      });
      --t_.reads_waiting_;
      if (t_.interrupted_) return std::size_t{0};
      std::size_t n = 0;
      if (!t_.chunks_.empty()) {
        std::string& c = t_.chunks_.front();
        n = std::min(len, c.size());
        std::copy_n(c.data(), n, buf);
        c.erase(0, n);
        if (c.empty()) t_.chunks_.pop_front();
      } else if (t_.flood_) {
        n = std::min(len, t_.flood_);
        std::fill_n(buf, n, 'y');
      }
      t_.bytes_read += n;
      t_.cv_.notify_all();
      return n;
    }
    void interrupt() override {
      {
        std::lock_guard lk(t_.mu_);
        t_.interrupted_ = true;
      }
      t_.cv_.notify_all();
    }

   private:
    FakeTerminal& t_;
  };

  class Writer final : public platform::PtyWriter {
   public:
    explicit Writer(FakeTerminal& t) : t_(t) {}
    AppResult<std::size_t> write_some(std::string_view data) override {
      std::lock_guard lk(t_.mu_);
      ++t_.write_calls;
      const std::size_t n = std::min(t_.room_, data.size());
      t_.written.append(data.substr(0, n));
      if (t_.room_ != kUnlimited) t_.room_ -= n;
      t_.cv_.notify_all();
      return n;
    }
    bool wait_writable(std::chrono::microseconds max) override {
      std::unique_lock lk(t_.mu_);
      ++t_.writable_waits;
      t_.writable_limits.push_back(max);
      t_.cv_.notify_all();
      t_.wait_for(lk, max, [&] { return t_.room_ > 0 || t_.woken_; });
      t_.woken_ = false;
      return t_.room_ > 0;
    }
    void wake() override {
      {
        std::lock_guard lk(t_.mu_);
        t_.woken_ = true;
        ++t_.wakes;
      }
      t_.cv_.notify_all();
    }

   private:
    FakeTerminal& t_;
  };

  class Child final : public platform::ChildProcess {
   public:
    explicit Child(FakeTerminal& t) : t_(t) {}
    ~Child() override {
      if (!t_.waited) (void)kill(), (void)wait();
    }
    AppResult<std::optional<std::uint32_t>> try_wait() override {
      std::lock_guard lk(t_.mu_);
      return t_.exit_code_;
    }
    AppResult<std::optional<std::uint32_t>> wait_for(std::chrono::milliseconds max) override {
      std::unique_lock lk(t_.mu_);
      t_.exit_waits.push_back(max);
      t_.wait_for(lk, max, [&] { return t_.exit_code_.has_value(); });
      return t_.exit_code_;
    }
    AppResult<void> kill() override {
      {
        std::lock_guard lk(t_.mu_);
        t_.killed = true;
        // A hang-up ends it, as it ends a shell.
        if (!t_.exit_code_) t_.exit_code_ = 129;
      }
      t_.cv_.notify_all();
      return {};
    }
    AppResult<std::uint32_t> wait() override {
      std::lock_guard lk(t_.mu_);
      t_.waited = true;
      return t_.exit_code_.value_or(0);
    }
    std::int64_t pid() const override { return 1; }

   private:
    FakeTerminal& t_;
  };

  class Pty final : public platform::Pty {
   public:
    explicit Pty(FakeTerminal& t) : t_(t) {}
    AppResult<void> resize(platform::PtySize size) override {
      std::lock_guard lk(t_.mu_);
      t_.resizes.push_back(size);
      t_.cv_.notify_all();
      return {};
    }
    std::optional<platform::PtyMode> mode() const override {
      std::lock_guard lk(t_.mu_);
      return t_.mode;
    }
    AppResult<std::unique_ptr<platform::ChildProcess>> spawn(
        const platform::CommandSpec&) override {
      if (t_.fail_step == "spawn") return fail(AppError::os(2));
      return std::unique_ptr<platform::ChildProcess>(std::make_unique<Child>(t_));
    }
    AppResult<std::unique_ptr<platform::PtyReader>> take_reader() override {
      if (t_.fail_step == "reader") return fail(AppError::os(24));
      return std::unique_ptr<platform::PtyReader>(std::make_unique<Reader>(t_));
    }
    AppResult<std::unique_ptr<platform::PtyWriter>> take_writer() override {
      if (t_.fail_step == "writer") return fail(AppError::os(24));
      return std::unique_ptr<platform::PtyWriter>(std::make_unique<Writer>(t_));
    }

   private:
    FakeTerminal& t_;
  };

  // How the writer's and the child's waits go (see the constructor).
  template <class Pred>
  void wait_for(std::unique_lock<std::mutex>& lk, std::chrono::microseconds max, Pred ready) {
    if (ready()) return;
    if (clock_) {
      clock_->advance(max);
    } else if (unbounded_waits) {
      cv_.wait(lk, ready);
    } else {
      cv_.wait_for(lk, max, ready);
    }
  }

  SteppedClock* clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  std::size_t flood_ = 0;
  bool stream_ended_ = false;
  bool interrupted_ = false;
  int reads_waiting_ = 0;
  std::optional<std::uint32_t> exit_code_;
  std::size_t room_ = kUnlimited;
  bool woken_ = false;
};

}  // namespace quon::test
