#pragma once
// A lock that remembers an operation that stopped half-way. The store changes its list in memory
// before saving it; if an operation is cut short (an exception, say an allocation failure), the
// list may be half-changed, and every later operation must refuse to work on it rather than save
// it. Later callers get "io error: lock poisoned".
#include <exception>
#include <mutex>
#include <type_traits>

#include "events/app_error.h"

namespace quon::store {

class PoisonMutex {
 public:
  // Runs `f` (returning an AppResult) under the lock. An exception from `f` poisons the lock and is
  // answered as an Io error with its text; it never leaves this function.
  template <class F>
  auto with_lock(F&& f) -> std::invoke_result_t<F> {
    std::lock_guard lk(mu_);
    if (poisoned_) return fail(AppError::lock_poisoned());
    try {
      return f();
    } catch (const std::exception& e) {
      poisoned_ = true;
      return fail(AppError::io(e.what()));
    } catch (...) {
      poisoned_ = true;
      return fail(AppError::io("operation interrupted"));
    }
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
};

}  // namespace quon::store
