/*
 * Records events in arrival order in one list under one mutex, and lets a test thread block until
 * the list satisfies a condition. emit() appends and wakes the waiters; wait_for() retests its
 * condition on the whole history, so an event that came before the wait counts too. The readers
 * filter a copy from events(), while the wait helpers filter the live list in place under the
 * lock.
 */
#pragma once
// An event sink that keeps every event, for tests that wait on what a session reports.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "events/events.h"

namespace quon::test {

class RecordingSink : public EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  void emit(std::string_view name, Json payload) override {
    {
      std::lock_guard lk(mu_);
      events_.push_back({std::string(name), std::move(payload)});
    }
    // Every waiter is woken because each may wait for something else; the lock is released first
    // so that they can take it at once.
    cv_.notify_all();
  }

  // Returns a copy, so callers can scan it without the lock while sessions go on emitting.
  std::vector<Event> events() const {
    std::lock_guard lk(mu_);
    return events_;
  }

  // Waits up to `max` for `pred` over all events so far; true when it held. `pred` runs under
  // the sink's lock: it must look at the events it is given, not call back into the sink.
  bool wait_for(const std::function<bool(const std::vector<Event>&)>& pred,
                std::chrono::milliseconds max = std::chrono::seconds(15)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, max, [&] { return pred(events_); });
  }

  // The session's "ssh-status" values in order.
  std::vector<std::string> statuses(const std::string& id) const {
    return statuses_in(events(), id);
  }
  // Takes the list as an argument so that it also works inside a wait_for() predicate, where
  // statuses() would lock mu_ a second time.
  static std::vector<std::string> statuses_in(const std::vector<Event>& evs,
                                              const std::string& id) {
    std::vector<std::string> out;
    for (const auto& e : evs) {
      if (e.name == "ssh-status" && e.payload["sessionId"] == id)
        out.push_back(e.payload["status"]);
    }
    return out;
  }
  std::vector<Json> status_events(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& e : events()) {
      if (e.name == "ssh-status" && e.payload["sessionId"] == id) out.push_back(e.payload);
    }
    return out;
  }
  // The session's output, all chunks joined.
  std::string output(const std::string& id) const { return output_in(events(), id); }
  static std::string output_in(const std::vector<Event>& evs, const std::string& id) {
    std::string out;
    for (const auto& e : evs) {
      if (e.name == "ssh-output" && e.payload["sessionId"] == id) {
        out += e.payload["data"].get<std::string>();
      }
    }
    return out;
  }
  std::vector<Json> debug(const std::string& id) const {
    std::vector<Json> out;
    for (const auto& e : events()) {
      if (e.name == "app-debug" && e.payload["sessionId"] == id) out.push_back(e.payload);
    }
    return out;
  }
  std::size_t count_debug(const std::string& id, const std::string& message) const {
    std::size_t n = 0;
    for (const auto& d : debug(id)) n += d["message"] == message;
    return n;
  }

  // True once the status has been reported at any time, even if another followed: a second wait
  // for the same status returns at once on the first event.
  bool wait_status(const std::string& id, const std::string& status,
                   std::chrono::milliseconds max = std::chrono::seconds(15)) {
    return wait_for(
        [&](const std::vector<Event>& evs) {
          for (const auto& e : evs) {
            if (e.name == "ssh-status" && e.payload["sessionId"] == id &&
                e.payload["status"] == status) {
              return true;
            }
          }
          return false;
        },
        max);
  }
  // Searches the joined output, so text split over two events, such as "hel" and "lo", is still
  // found.
  bool wait_output(const std::string& id, const std::string& text,
                   std::chrono::milliseconds max = std::chrono::seconds(15)) {
    return wait_for(
        [&](const std::vector<Event>& evs) {
          return output_in(evs, id).find(text) != std::string::npos;
        },
        max);
  }
  // The message must match whole, unlike the substring search of wait_output().
  bool wait_debug(const std::string& id, const std::string& message,
                  std::chrono::milliseconds max = std::chrono::seconds(15)) {
    return wait_for(
        [&](const std::vector<Event>& evs) {
          for (const auto& e : evs) {
            if (e.name == "app-debug" && e.payload["sessionId"] == id &&
                e.payload["message"] == message) {
              return true;
            }
          }
          return false;
        },
        max);
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

}  // namespace quon::test
