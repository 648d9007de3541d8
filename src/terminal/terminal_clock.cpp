/*
 * Implements the terminal clock on std::chrono::steady_clock, as one stateless instance shared by
 * all callers.
 */
#include "terminal/terminal_clock.h"

namespace quon {
namespace {

class SteadyClock final : public TerminalClock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  time_point deadline, const std::function<bool()>& ready) const override {
    // A spurious wakeup only rechecks ready(); past the deadline its final value is returned.
    return cv.wait_until(lock, deadline, ready);
  }
};

}  // namespace

const TerminalClock& TerminalClock::steady() {
  // Built once, on first use, even when threads race here.
  static const SteadyClock clock;
  return clock;
}

}  // namespace quon
