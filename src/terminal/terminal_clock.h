#pragma once
// Time as a terminal session sees it: when gathered output is due, how long a turn may wait.
// The session's timed waits go through its clock, so a test can step time by hand and every wait
// ends by the clock it gave, never by the wall clock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace quon {

class TerminalClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~TerminalClock() = default;
  virtual time_point now() const = 0;
  // Waits on `cv`, whose mutex `lock` holds, until `ready()` holds or the clock reaches
  // `deadline`; returns ready(). `ready` runs under the lock.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          time_point deadline, const std::function<bool()>& ready) const = 0;

  // The process's steady clock.
  static const TerminalClock& steady();
};

}  // namespace quon
