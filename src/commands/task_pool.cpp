#include "commands/task_pool.h"

#include <algorithm>

namespace quon {
namespace {
// How long a thread beyond the kept ones waits for more work before it leaves.
constexpr auto kSpareThreadIdle = std::chrono::seconds(30);
}  // namespace

TaskPool::TaskPool(unsigned keep, unsigned max) : max_(std::max(keep, std::max(max, 1u))) {
  std::lock_guard lk(mu_);
  for (unsigned i = 0; i < keep; ++i) start_thread_locked(true);
}

TaskPool::~TaskPool() {
  std::list<std::thread> workers;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    queue_.clear();
    workers.swap(workers_);
  }
  cv_.notify_all();
  for (auto& t : workers) t.join();
}

void TaskPool::start_thread_locked(bool kept) {
  workers_.emplace_back([this, kept] { run(kept); });
  ++threads_;
}

void TaskPool::post(std::function<void()> task) {
  std::list<std::thread> done;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    queue_.push_back(std::move(task));
    // Threads that left are joined here, off the lock below, so none piles up.
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto f = std::find(finished_.begin(), finished_.end(), it->get_id());
      if (f == finished_.end()) {
        ++it;
        continue;
      }
      finished_.erase(f);
      auto next = std::next(it);
      done.splice(done.end(), workers_, it);
      it = next;
    }
    if (waiting_ < queue_.size() && threads_ < max_) start_thread_locked(false);
  }
  cv_.notify_one();
  for (auto& t : done) t.join();
}

bool TaskPool::wait_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(mu_);
  return idle_cv_.wait_until(lk, deadline, [this] { return busy_ == 0 && queue_.empty(); });
}

void TaskPool::run(bool kept) {
  std::unique_lock lk(mu_);
  for (;;) {
    ++waiting_;
    bool have = true;
    if (kept) {
      cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
    } else {
      have = cv_.wait_for(lk, kSpareThreadIdle, [this] { return stopping_ || !queue_.empty(); });
    }
    --waiting_;
    if (stopping_ || !have) break;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lk.unlock();
    task();
    task = nullptr;  // what the task holds goes before the pool hears it ended
    lk.lock();
    --busy_;
    idle_cv_.notify_all();
  }
  --threads_;
  if (!stopping_) finished_.push_back(std::this_thread::get_id());
}

}  // namespace quon
