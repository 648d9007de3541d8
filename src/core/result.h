#pragma once
// A small result type: a value or an error, never an exception across a boundary.
#include <memory>
#include <utility>
#include <variant>

namespace quon {

template <class E>
struct Unexpected {
  E error;
};
template <class E>
Unexpected<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class E2>
  Result(Unexpected<E2> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // By value: a reference into a temporary Result would dangle in `for (x : f().value())`.
  T value() && { return std::get<0>(std::move(v_)); }
  // std::addressof: a COM pointer's own operator& releases what it holds.
  T* operator->() { return std::addressof(value()); }
  const T* operator->() const { return std::addressof(value()); }
  T& operator*() { return value(); }
  const E& error() const { return std::get<1>(v_); }
  E& error() { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class E2>
  Result(Unexpected<E2> e) : err_(std::move(e.error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const { return err_; }
  E& error() { return err_; }

 private:
  E err_{};
  bool failed_ = false;
};

}  // namespace quon

// Propagates the error of a Result-returning expression.
#define QUON_TRY(expr)                                                  \
  do {                                                                  \
    auto _quon_r = (expr);                                              \
    if (!_quon_r.ok()) return ::quon::fail(std::move(_quon_r.error())); \
  } while (0)
