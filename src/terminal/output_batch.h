#pragma once
// How output is gathered into "ssh-output" events. Every pty read is at most a few KiB, and the
// page pays per event far more than per byte, so while output streams the reads are gathered into
// one event for a few milliseconds, up to a cap. The first chunk after a quiet moment still leaves
// at once: a keystroke's echo never waits for a batch.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "terminal/terminal_clock.h"

namespace quon {

struct OutputPacing {
  // Nothing emitted for this long: the next chunk leaves at once.
  std::chrono::microseconds quiet = std::chrono::milliseconds(4);
  // Otherwise chunks are gathered for this long...
  std::chrono::microseconds gather = std::chrono::milliseconds(4);
  // ...or until this many bytes wait. Chunks are whole UTF-8, and a batch is split only
  // between chunks, so every event is whole UTF-8 as well.
  std::size_t cap = 128u << 10;
};

// Output read but not emitted yet.
class OutputBatch {
 public:
  using time_point = TerminalClock::time_point;

  explicit OutputBatch(const OutputPacing& p) : p_(p) {}

  bool empty() const { return text_.empty(); }
  // Whether `chunk` must wait for the next event because this one would pass the cap.
  bool would_overflow(const std::string& chunk) const {
    return !text_.empty() && text_.size() + chunk.size() > p_.cap;
  }
  void add(std::string chunk, time_point now);
  bool due(time_point now) const { return !text_.empty() && now >= due_; }
  // When the batch must leave; for an empty batch, `otherwise`.
  time_point due_by(time_point otherwise) const {
    return text_.empty() || otherwise < due_ ? otherwise : due_;
  }
  // The batch leaves now.
  std::string take(time_point now);

 private:
  const OutputPacing& p_;
  std::string text_;
  time_point due_{};
  std::optional<time_point> last_emit_;
};

}  // namespace quon
