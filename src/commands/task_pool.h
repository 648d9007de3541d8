#pragma once
// Worker threads for the blocking commands (network and disk work). Commands never queue behind
// each other: while every thread is busy a new one is started, so a listing answers while long
// transfers hold the others. Threads beyond the kept ones leave after a while without work.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace quon {

class TaskPool {
 public:
  // `keep` threads wait for work for good; at most `max` run at once (past that, tasks queue).
  explicit TaskPool(unsigned keep, unsigned max = 64);
  ~TaskPool();  // tasks not started yet are dropped; running ones are waited for
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Any thread.
  void post(std::function<void()> task);
  // Any thread. Waits until no task runs or is queued, at most until `deadline`; true when idle.
  bool wait_idle(std::chrono::steady_clock::time_point deadline);

 private:
  void run(bool kept);
  void start_thread_locked(bool kept);

  std::mutex mu_;
  std::condition_variable cv_;       // work arrived, or stopping
  std::condition_variable idle_cv_;  // a task ended
  std::deque<std::function<void()>> queue_;
  unsigned max_;
  unsigned threads_ = 0;  // running threads
  unsigned waiting_ = 0;  // threads waiting for work
  unsigned busy_ = 0;     // tasks running
  bool stopping_ = false;
  std::list<std::thread> workers_;
  std::vector<std::thread::id> finished_;  // threads that left; joined by the next post
};

}  // namespace quon
