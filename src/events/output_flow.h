#pragma once
// Back-pressure for terminal output. The page acknowledges the output it has written into its
// terminal; a session whose unacknowledged output passes the bound stops reading its pty until
// the page catches up. Nothing is dropped and order is kept, because the reader simply waits.
//
// Units are UTF-16 code units of the emitted text: that is what the page can count cheaply
// (`data.length`), and it is computed exactly here from the UTF-8 text.
//
// While no page is attached (browser tab closed, page reloading) nobody can acknowledge, so the
// gate stays open rather than stalling every session for good.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quon {

class OutputFlow {
 public:
  static constexpr std::uint64_t kDefaultBound = 4u << 20;

  explicit OutputFlow(std::uint64_t bound = kDefaultBound) : bound_(bound) {}

  // Any thread: a chunk of `units` was emitted for the session.
  void sent(const std::string& sessionId, std::uint64_t units);
  // Any thread: the page has written `units` of the session's output.
  void ack(const std::string& sessionId, std::uint64_t units);
  // Reader threads: waits while the session is over the bound. Returns true when there is room,
  // false when `max_wait` passed first (so the caller can look at its own stop flags).
  bool wait_for_room(const std::string& sessionId, std::chrono::milliseconds max_wait);
  // The session ended.
  void forget(const std::string& sessionId);

  // A page started listening: what earlier pages never acknowledged is written off.
  void page_attached();
  // The last page went away.
  void page_detached();

  std::uint64_t unacknowledged(const std::string& sessionId) const;

  static std::uint64_t utf16_units(std::string_view utf8);

 private:
  bool has_room_locked(const std::string& sessionId) const;

  const std::uint64_t bound_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, std::uint64_t> pending_;
  bool attached_ = false;
};

}  // namespace quon
