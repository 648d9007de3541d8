/*
 * Runs each session body on its own thread and keeps the thread under a key. A body that returns
 * adds its key to finished_, and start, wait_all or the destructor joins the thread later. mu_
 * guards both containers.
 */
#include "terminal/session_threads.h"

namespace quon {

SessionThreads::~SessionThreads() {
  std::map<std::uint64_t, std::thread> threads;
  {
    // Joining happens after the lock is released, since an ending thread needs mu_ to report.
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& [key, t] : threads) {
    if (!t.joinable()) continue;
    // A thread cannot join itself, so it is detached when the destructor runs on it.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

void SessionThreads::start(std::function<void()> body) {
  join_finished();  // threads of sessions that ended meanwhile
  std::lock_guard lk(mu_);
  const std::uint64_t key = next_++;
  // Started under the lock so the thread is in the map before it can report its end.
  threads_.emplace(key, std::thread([this, key, body = std::move(body)] {
                     body();
                     {
                       std::lock_guard l(mu_);
                       finished_.push_back(key);
                     }
                     cv_.notify_all();
                   }));
}

bool SessionThreads::wait_all(std::chrono::steady_clock::time_point deadline) {
  bool all = false;
  {
    std::unique_lock lk(mu_);
    // Unjoined threads stay in the map, so equal sizes mean that every body has returned.
    all = cv_.wait_until(lk, deadline, [this] { return finished_.size() == threads_.size(); });
  }
  join_finished();
  return all;
}

std::size_t SessionThreads::running() const {
  std::lock_guard lk(mu_);
  return threads_.size() - finished_.size();
}

void SessionThreads::join_finished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(mu_);
    for (auto key : finished_) {
      auto it = threads_.find(key);
      if (it == threads_.end()) continue;
      done.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();
  }
  for (auto& t : done) t.join();
}

}  // namespace quon
