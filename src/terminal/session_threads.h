#pragma once
// The session threads of one kind of terminal, started here and really waited for at the end:
// a session removed from its map (closed) still has a thread that ends its child, and the
// application must not go on to tear itself down while such a thread runs.
//
// Any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quon {

class SessionThreads {
 public:
  SessionThreads() = default;
  SessionThreads(const SessionThreads&) = delete;
  SessionThreads& operator=(const SessionThreads&) = delete;
  // Joins every thread. The owner's last reference may be dropped by one of its own threads on
  // its way out (bodies hold their owner); that thread is let go instead of joining itself.
  ~SessionThreads();

  // Starts `body` on a new thread; throws std::system_error when no thread can be started.
  void start(std::function<void()> body);
  // Waits until every body started has returned, at most until `deadline`; true when all have.
  // Finished threads are joined.
  bool wait_all(std::chrono::steady_clock::time_point deadline);
  std::size_t running() const;

 private:
  void join_finished();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;  // bodies that returned; their threads only need joining
};

}  // namespace quon
