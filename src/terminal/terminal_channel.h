#pragma once
// The queues between the commands of one terminal and its session thread, and between its reader
// thread and its session thread. One lock and one condition variable, so the session thread wakes
// on any of them; while it waits for the terminal to take input instead, the channel wakes that
// wait.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "sys/pty.h"
#include "terminal/terminal_clock.h"

namespace quon {

class TerminalChannel {
 public:
  // How many chunks the reader may queue ahead of the session thread. Past this it waits, so a
  // flood costs bounded memory and keeps its order.
  static constexpr std::size_t kMaxQueuedChunks = 8;

  // ---- Command side. False when the session thread no longer takes anything.
  bool push_input(std::string data);
  bool push_resize(std::uint16_t cols, std::uint16_t rows);
  bool request_close();
  void drop_senders();

  // ---- Reader side.
  // Waits while the queue is full; false once the reader is told to stop.
  bool push_output(std::string chunk);
  void reader_finished();
  // Requested when the reader is told to stop, for the waits the reader makes elsewhere.
  std::stop_token reader_stop_token() const { return reader_stop_.get_token(); }

  // ---- Session side.
  struct Work {
    bool close = false;  // a close request, or every sender gone
    std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes;
    std::vector<std::string> inputs;
  };
  Work take_work();
  // What ended a wait: an output chunk (in `chunk`), work from the commands, the end of the
  // output (reported once), the terminal taking input again, or the deadline.
  enum class Wait { Chunk, Work, StreamEnded, Writable, TimedOut };
  // Waits until `deadline` on `clock` for an output chunk or for new work from the commands.
  Wait wait_output(TerminalClock::time_point deadline, const TerminalClock& clock,
                   std::string& chunk);
  // The same, and also until `writer` can take input again: for input it did not take yet.
  Wait wait_output_or_writable(TerminalClock::time_point deadline, const TerminalClock& clock,
                               platform::PtyWriter& writer, std::string& chunk);
  void stop_reader();
  void close_receiver();

 private:
  bool ready_locked() const;
  bool has_work_locked() const;
  Wait take_locked(std::unique_lock<std::mutex>& lk, std::string& chunk);
  // Wakes the session thread, wherever it waits.
  void notify_locked();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> input_;
  std::deque<std::pair<std::uint16_t, std::uint16_t>> resize_;
  std::deque<std::string> output_;
  // The writer the session thread waits on instead of the condition variable, while it does.
  platform::PtyWriter* waiting_writer_ = nullptr;
  std::stop_source reader_stop_;
  bool close_requested_ = false;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
  bool reader_done_ = false;
  bool reader_stopped_ = false;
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

}  // namespace quon
