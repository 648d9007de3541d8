#include "terminal/terminal_channel.h"

namespace quon {

// Every change the session thread may be waiting for ends with this, under the lock (the writer
// is there only while the lock says so), and a notify of the condition variable after it.
void TerminalChannel::notify_locked() {
  if (waiting_writer_) waiting_writer_->wake();
}

bool TerminalChannel::push_input(std::string data) {
  {
    std::lock_guard lk(mu_);
    if (receiver_gone_) return false;
    input_.push_back(std::move(data));
    notify_locked();
  }
  cv_.notify_all();
  return true;
}

bool TerminalChannel::push_resize(std::uint16_t cols, std::uint16_t rows) {
  {
    std::lock_guard lk(mu_);
    if (receiver_gone_) return false;
    resize_.emplace_back(cols, rows);
    notify_locked();
  }
  cv_.notify_all();
  return true;
}

bool TerminalChannel::request_close() {
  {
    std::lock_guard lk(mu_);
    if (receiver_gone_) return false;
    close_requested_ = true;
    notify_locked();
  }
  cv_.notify_all();
  return true;
}

void TerminalChannel::drop_senders() {
  {
    std::lock_guard lk(mu_);
    senders_gone_ = true;
    notify_locked();
  }
  cv_.notify_all();
}

bool TerminalChannel::push_output(std::string chunk) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return reader_stopped_ || output_.size() < kMaxQueuedChunks; });
  if (reader_stopped_) return false;
  output_.push_back(std::move(chunk));
  notify_locked();
  lk.unlock();
  cv_.notify_all();
  return true;
}

void TerminalChannel::reader_finished() {
  {
    std::lock_guard lk(mu_);
    reader_done_ = true;
    notify_locked();
  }
  cv_.notify_all();
}

bool TerminalChannel::has_work_locked() const {
  return close_requested_ || senders_gone_ || !input_.empty() || !resize_.empty();
}

bool TerminalChannel::ready_locked() const {
  return !output_.empty() || has_work_locked() || (reader_done_ && !end_reported_);
}

TerminalChannel::Work TerminalChannel::take_work() {
  std::lock_guard lk(mu_);
  Work w;
  w.close = close_requested_ || senders_gone_;
  w.resizes.assign(resize_.begin(), resize_.end());
  resize_.clear();
  for (auto& s : input_) w.inputs.push_back(std::move(s));
  input_.clear();
  return w;
}

TerminalChannel::Wait TerminalChannel::take_locked(std::unique_lock<std::mutex>& lk,
                                                   std::string& chunk) {
  if (!output_.empty()) {
    chunk = std::move(output_.front());
    output_.pop_front();
    lk.unlock();
    cv_.notify_all();  // the reader may be waiting for room
    return Wait::Chunk;
  }
  if (has_work_locked()) return Wait::Work;
  if (reader_done_ && !end_reported_) {
    end_reported_ = true;
    return Wait::StreamEnded;
  }
  return Wait::TimedOut;
}

TerminalChannel::Wait TerminalChannel::wait_output(TerminalClock::time_point deadline,
                                                   const TerminalClock& clock, std::string& chunk) {
  std::unique_lock lk(mu_);
  if (!ready_locked()) clock.wait_until(cv_, lk, deadline, [this] { return ready_locked(); });
  return take_locked(lk, chunk);
}

TerminalChannel::Wait TerminalChannel::wait_output_or_writable(TerminalClock::time_point deadline,
                                                               const TerminalClock& clock,
                                                               platform::PtyWriter& writer,
                                                               std::string& chunk) {
  std::unique_lock lk(mu_);
  if (ready_locked()) return take_locked(lk, chunk);
  // From here on every change wakes the writer's wait as well (see notify_locked).
  waiting_writer_ = &writer;
  lk.unlock();
  const auto now = clock.now();
  const bool writable =
      now < deadline &&
      writer.wait_writable(std::chrono::ceil<std::chrono::microseconds>(deadline - now));
  lk.lock();
  waiting_writer_ = nullptr;
  if (!ready_locked() && writable) return Wait::Writable;
  return take_locked(lk, chunk);
}

void TerminalChannel::stop_reader() {
  {
    std::lock_guard lk(mu_);
    reader_stopped_ = true;
  }
  cv_.notify_all();
  // Outside our lock: the stop's callbacks take the locks of whatever the reader waits on.
  reader_stop_.request_stop();
}

void TerminalChannel::close_receiver() {
  {
    std::lock_guard lk(mu_);
    receiver_gone_ = true;
    input_.clear();
    resize_.clear();
    // Chunks still queued are dropped without events: the session is over.
    output_.clear();
  }
  cv_.notify_all();
}

}  // namespace quon
