#pragma once
// One terminal-session engine for remote and local terminals: a child in a pty, a reader thread,
// the input / resize / close queues from the commands, and the session loop. What differs
// between the two kinds (the launcher, prompt answering, when the run ends, the debug records)
// is a TerminalPolicy.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/app_error.h"
#include "events/events.h"
#include "sys/pty.h"

namespace quon {

// Decodes a byte stream read in pieces. A character whose bytes straddle two reads is kept back
// and completed by the next read instead of turning into replacement characters; truly invalid
// bytes become U+FFFD.
class Utf8Stream {
 public:
  std::string push(std::string_view bytes);
  // The end of the stream: an unfinished character left over becomes U+FFFD.
  std::string finish();

 private:
  std::string carry_;
};

// The queues between the commands of one terminal and its session thread, and between its
// reader thread and its session thread. One lock and one condition variable, so the session
// thread wakes on any of them.
class TerminalChannel {
 public:
  // How many chunks the reader may queue ahead of the session thread. Past this it waits, so a
  // flood costs bounded memory and keeps its order.
  static constexpr std::size_t kMaxQueuedChunks = 8;

  // Command side. False when the session thread no longer takes anything.
  bool push_input(std::string data);
  bool push_resize(std::uint16_t cols, std::uint16_t rows);
  bool request_close();
  void drop_senders();

  // Reader side. Waits while the queue is full; false once the reader is told to stop.
  bool push_output(std::string chunk);
  void reader_finished();
  bool reader_stopped() const;

  // Session side.
  struct Work {
    bool close = false;  // a close request, or every sender gone
    std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes;
    std::vector<std::string> inputs;
  };
  Work take_work();
  enum class Wait { Chunk, Work, StreamEnded, TimedOut };
  // Waits up to `max` for an output chunk or for new work from the commands.
  Wait wait_output(std::chrono::microseconds max, std::string& chunk);
  void stop_reader();
  void close_receiver();

 private:
  bool has_work_locked() const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> input_;
  std::deque<std::pair<std::uint16_t, std::uint16_t>> resize_;
  std::deque<std::string> output_;
  bool close_requested_ = false;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
  bool reader_done_ = false;
  bool reader_stop_ = false;
  bool end_reported_ = false;
};

// The command side's end of a TerminalChannel, held in a registry entry. Dropping it is
// dropping the senders, which a session thread may take as the end of its session.
class TerminalSender {
 public:
  explicit TerminalSender(std::shared_ptr<TerminalChannel> ch) : ch_(std::move(ch)) {}
  TerminalSender(TerminalSender&&) noexcept = default;
  TerminalSender& operator=(TerminalSender&& o) noexcept {
    if (this != &o) {
      release();
      ch_ = std::move(o.ch_);
    }
    return *this;
  }
  TerminalSender(const TerminalSender&) = delete;
  TerminalSender& operator=(const TerminalSender&) = delete;
  ~TerminalSender() { release(); }

  bool send_input(std::string data) { return ch_ && ch_->push_input(std::move(data)); }
  bool send_resize(std::uint16_t cols, std::uint16_t rows) {
    return ch_ && ch_->push_resize(cols, rows);
  }
  bool send_close() { return ch_ && ch_->request_close(); }

 private:
  void release() {
    if (ch_) ch_->drop_senders();
    ch_.reset();
  }
  std::shared_ptr<TerminalChannel> ch_;
};

// What a policy may do to the running terminal from the session thread.
class TerminalIo {
 public:
  virtual ~TerminalIo() = default;
  // Types bytes into the terminal after whatever is still waiting to be written.
  virtual void type(std::string_view bytes) = 0;
  // The terminal's mode as the child has set it now; nullopt where the platform cannot tell.
  virtual std::optional<platform::PtyMode> mode() const { return std::nullopt; }
};

class TerminalPolicy {
 public:
  virtual ~TerminalPolicy() = default;
  // The child runs and the terminal can be written; the reader has not started yet.
  virtual void started() {}
  // A resize was applied to the terminal (a failure to apply it is ignored).
  virtual void resized(std::uint16_t cols, std::uint16_t rows) = 0;
  virtual void close_requested() {}
  // Output as it was emitted (one event's text, which may hold several reads). A value ends the
  // run with that result.
  virtual std::optional<AppResult<void>> output(const std::string& chunk, TerminalIo& io) = 0;
  // The user's keystrokes, just before they are typed into the terminal.
  virtual void typed(std::string_view bytes) { (void)bytes; }
  // A turn of the loop that brought no output (work from the commands, or the wait ran out):
  // the child may have changed the terminal's mode meanwhile. A value ends the run.
  virtual std::optional<AppResult<void>> idle(TerminalIo& io) {
    (void)io;
    return std::nullopt;
  }
  // Whether the child's exit ends the run; otherwise the run lasts until close.
  virtual bool ends_with_child() const = 0;
  // The run's result for the child's exit code (only when ends_with_child()).
  virtual AppResult<void> exited(std::uint32_t code) {
    (void)code;
    return {};
  }
  virtual AppResult<void> wait_failed(const AppError& e) {
    (void)e;
    return {};
  }
};

// How output is gathered into "ssh-output" events. Every pty read is at most a few KiB, and the
// page pays per event far more than per byte, so while output streams the reads are gathered
// into one event for a few milliseconds, up to a cap. The first chunk after a quiet moment still
// leaves at once: a keystroke's echo never waits for a batch.
struct OutputPacing {
  // Nothing emitted for this long: the next chunk leaves at once.
  std::chrono::microseconds quiet = std::chrono::milliseconds(4);
  // Otherwise chunks are gathered for this long...
  std::chrono::microseconds gather = std::chrono::milliseconds(4);
  // ...or until this many bytes wait. Chunks are whole UTF-8, and a batch is split only
  // between chunks, so every event is whole UTF-8 as well.
  std::size_t cap = 128u << 10;
};

struct TerminalLaunch {
  platform::PtySize size;
  platform::CommandSpec command;
  // Prefixes of the failure texts of each start step, e.g. "spawn ssh failed: ".
  std::string open_failed;
  std::string spawn_failed;
  std::string reader_failed;
  std::string writer_failed;
  // Checked before anything starts; a failure ends the run with it.
  std::optional<AppError> refuse;
  OutputPacing pacing;
};

using PtyOpener = std::function<AppResult<std::unique_ptr<platform::Pty>>(platform::PtySize)>;

// Runs one terminal on the calling (session) thread until the policy, the child or a close
// ends it. Emits "ssh-output" for its output, in order and paced by `launch.pacing`; the policy
// emits the rest.
AppResult<void> run_terminal(EventSink& sink, const std::string& sessionId,
                             TerminalChannel& channel, const TerminalLaunch& launch,
                             TerminalPolicy& policy, const PtyOpener& open = {});

}  // namespace quon
