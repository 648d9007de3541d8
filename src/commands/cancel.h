#pragma once
// Stopping long work from outside. Work takes a CancelToken and looks at it between steps (a
// transfer at each chunk); a CancelSet holds the tokens of the work running now, by id, so one
// piece of it (a transfer the page cancels), the work of one page (a page gone for good) or all of
// it (the application ending) can be stopped.
//
// Any thread.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace quon {

class CancelToken {
 public:
  CancelToken() = default;  // never cancelled
  bool cancelled() const { return flag_ && flag_->load(std::memory_order_acquire); }

 private:
  friend class CancelSet;
  explicit CancelToken(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  std::shared_ptr<std::atomic<bool>> flag_;
};

class CancelSet : public std::enable_shared_from_this<CancelSet> {
 public:
  // Work registered under an id for as long as this lives.
  class Entry {
   public:
    Entry(Entry&& o) noexcept
        : set_(std::move(o.set_)), key_(o.key_), token_(std::move(o.token_)) {}
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
      if (auto s = set_.lock()) s->remove(key_);
    }
    const CancelToken& token() const { return token_; }

   private:
    friend class CancelSet;
    Entry(std::weak_ptr<CancelSet> set, std::uint64_t key, CancelToken token)
        : set_(std::move(set)), key_(key), token_(std::move(token)) {}
    std::weak_ptr<CancelSet> set_;
    std::uint64_t key_;
    CancelToken token_;
  };

  // Once everything was cancelled (the application is ending), new work starts cancelled.
  // `owner`: the page the work is done for (empty: none).
  Entry add(std::string id, std::string owner = {}) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lk(mu_);
    if (closed_) flag->store(true);
    const std::uint64_t key = next_++;
    work_.emplace(key, Work{std::move(id), std::move(owner), flag});
    return Entry(weak_from_this(), key, CancelToken(flag));
  }

  // Cancels the work registered under `id`; false when there is none.
  bool cancel(const std::string& id) {
    std::lock_guard lk(mu_);
    bool found = false;
    for (auto& [key, w] : work_) {
      if (w.id == id) {
        w.flag->store(true, std::memory_order_release);
        found = true;
      }
    }
    return found;
  }

  // Cancels the work done for `owner`; work of no page is never matched.
  void cancel_owned_by(const std::string& owner) {
    if (owner.empty()) return;
    std::lock_guard lk(mu_);
    for (auto& [key, w] : work_) {
      if (w.owner == owner) w.flag->store(true, std::memory_order_release);
    }
  }

  void cancel_all() {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (auto& [key, w] : work_) w.flag->store(true, std::memory_order_release);
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return work_.size();
  }

 private:
  struct Work {
    std::string id;
    std::string owner;
    std::shared_ptr<std::atomic<bool>> flag;
  };
  void remove(std::uint64_t key) {
    std::lock_guard lk(mu_);
    work_.erase(key);
  }

  mutable std::mutex mu_;
  std::map<std::uint64_t, Work> work_;
  std::uint64_t next_ = 0;
  bool closed_ = false;
};

}  // namespace quon
