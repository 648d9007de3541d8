#pragma once
// A fixed pool of worker threads for the blocking commands (network and disk work).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quon {

class TaskPool {
 public:
  explicit TaskPool(unsigned threads);
  ~TaskPool();  // tasks not started yet are dropped; running ones are waited for
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Any thread.
  void post(std::function<void()> task);

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: started after the members they use exist
};

}  // namespace quon
