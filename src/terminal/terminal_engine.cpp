#include "terminal/terminal_engine.h"

#include <system_error>
#include <thread>

#include "core/utf8.h"

namespace quon {

using namespace std::chrono_literals;

// ---- Utf8Stream

std::string Utf8Stream::push(std::string_view bytes) {
  carry_.append(bytes);
  const std::size_t n = complete_utf8_prefix(carry_);
  std::string text = to_valid_utf8(std::string_view(carry_).substr(0, n));
  carry_.erase(0, n);
  return text;
}

std::string Utf8Stream::finish() {
  std::string text = to_valid_utf8(carry_);
  carry_.clear();
  return text;
}

// ---- TerminalChannel

bool TerminalChannel::push_input(std::string data) {
  {
    std::lock_guard lk(mu_);
    if (receiver_gone_) return false;
    input_.push_back(std::move(data));
  }
  cv_.notify_all();
  return true;
}

bool TerminalChannel::push_resize(std::uint16_t cols, std::uint16_t rows) {
  {
    std::lock_guard lk(mu_);
    if (receiver_gone_) return false;
    resize_.emplace_back(cols, rows);
  }
  cv_.notify_all();
  return true;
}

bool TerminalChannel::request_close() {
  {
    std::lock_guard lk(mu_);
    if (receiver_gone_) return false;
    close_requested_ = true;
  }
  cv_.notify_all();
  return true;
}

void TerminalChannel::drop_senders() {
  {
    std::lock_guard lk(mu_);
    senders_gone_ = true;
  }
  cv_.notify_all();
}

bool TerminalChannel::push_output(std::string chunk) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return reader_stop_ || output_.size() < kMaxQueuedChunks; });
  if (reader_stop_) return false;
  output_.push_back(std::move(chunk));
  lk.unlock();
  cv_.notify_all();
  return true;
}

void TerminalChannel::reader_finished() {
  {
    std::lock_guard lk(mu_);
    reader_done_ = true;
  }
  cv_.notify_all();
}

bool TerminalChannel::reader_stopped() const {
  std::lock_guard lk(mu_);
  return reader_stop_;
}

bool TerminalChannel::has_work_locked() const {
  return close_requested_ || senders_gone_ || !input_.empty() || !resize_.empty();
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

TerminalChannel::Wait TerminalChannel::wait_output(std::chrono::microseconds max,
                                                   std::string& chunk) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, max, [&] {
    return !output_.empty() || has_work_locked() || (reader_done_ && !end_reported_);
  });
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

void TerminalChannel::stop_reader() {
  {
    std::lock_guard lk(mu_);
    reader_stop_ = true;
  }
  cv_.notify_all();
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

// ---- the session

namespace {

constexpr std::size_t kReadSize = 16384;
constexpr auto kCycle = 20ms;
// After the child ended, how long its last output may take to come out of the pty (its refusal
// message, say) before the run is classified.
constexpr auto kDrainAfterExit = 500ms;
// After the output ended, how long the child may take to be seen as exited.
constexpr auto kExitAfterStreamEnd = 1000ms;

void reader_loop(EventSink& sink, const std::string& sessionId, TerminalChannel& ch,
                 platform::PtyReader& reader) {
  std::string buf(kReadSize, '\0');
  Utf8Stream decoder;
  for (;;) {
    // A page that lags stops the reading here; the stop flag is looked at between waits so a
    // close is not held up by it.
    while (!ch.reader_stopped() && !sink.flow.wait_for_room(sessionId, kCycle)) {
    }
    if (ch.reader_stopped()) break;
    auto n = reader.read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    std::string text = decoder.push(std::string_view(buf.data(), *n));
    if (text.empty()) continue;
    if (!ch.push_output(std::move(text))) break;
  }
  std::string rest = decoder.finish();
  if (!rest.empty()) (void)ch.push_output(std::move(rest));
  ch.reader_finished();
}

// Keystrokes in order; what the terminal does not take now waits for the next cycle.
class PendingWriter final : public TerminalIo {
 public:
  PendingWriter(platform::PtyWriter& w, const platform::Pty& pty) : w_(w), pty_(pty) {}
  void type(std::string_view bytes) override {
    pending_.append(bytes);
    flush();
  }
  std::optional<platform::PtyMode> mode() const override { return pty_.mode(); }
  void flush() {
    while (!pending_.empty()) {
      auto n = w_.write_some(pending_);
      // A terminal that cannot be written (its child is gone) loses the input, as a closed
      // console would; the session's end is decided elsewhere.
      if (!n.ok()) {
        pending_.clear();
        return;
      }
      if (*n == 0) return;
      pending_.erase(0, *n);
    }
  }
  bool has_pending() const { return !pending_.empty(); }

 private:
  platform::PtyWriter& w_;
  const platform::Pty& pty_;
  std::string pending_;
};

// Output read but not emitted yet; see OutputPacing.
class OutputBatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit OutputBatch(const OutputPacing& p) : p_(p) {}

  bool empty() const { return text_.empty(); }
  // Whether `chunk` must wait for the next event because this one would pass the cap.
  bool would_overflow(const std::string& chunk) const {
    return !text_.empty() && text_.size() + chunk.size() > p_.cap;
  }
  void add(std::string chunk, Clock::time_point now) {
    if (text_.empty()) {
      const bool quiet = !last_emit_ || now - *last_emit_ >= p_.quiet;
      due_ = quiet ? now : now + p_.gather;
      text_ = std::move(chunk);
    } else {
      text_ += chunk;
    }
    if (text_.size() >= p_.cap) due_ = now;
  }
  bool due(Clock::time_point now) const { return !text_.empty() && now >= due_; }
  // How long the session loop may wait before this batch must leave.
  std::chrono::microseconds until_due(Clock::time_point now) const {
    if (text_.empty() || now >= due_) return std::chrono::microseconds(0);
    return std::chrono::duration_cast<std::chrono::microseconds>(due_ - now) +
           std::chrono::microseconds(1);
  }
  std::string take(Clock::time_point now) {
    last_emit_ = now;
    return std::exchange(text_, {});
  }

 private:
  const OutputPacing& p_;
  std::string text_;
  Clock::time_point due_{};
  std::optional<Clock::time_point> last_emit_;
};

AppError with_prefix(const std::string& prefix, const AppError& e) {
  return AppError::ssh(prefix + e.text());
}

}  // namespace

AppResult<void> run_terminal(EventSink& sink, const std::string& sessionId,
                             TerminalChannel& channel, const TerminalLaunch& launch,
                             TerminalPolicy& policy, const PtyOpener& open) {
  // Whatever way this returns, commands for the session fail from now on and its flow-control
  // count is forgotten.
  struct EndOfRun {
    EventSink& sink;
    const std::string& id;
    TerminalChannel& ch;
    ~EndOfRun() {
      ch.close_receiver();
      sink.flow.forget(id);
    }
  } end_of_run{sink, sessionId, channel};

  if (launch.refuse) return fail(*launch.refuse);
  auto pty = open ? open(launch.size) : platform::open_pty(launch.size);
  if (!pty) return fail(with_prefix(launch.open_failed, pty.error()));
  auto child = (*pty)->spawn(launch.command);
  if (!child) return fail(with_prefix(launch.spawn_failed, child.error()));
  auto reader = (*pty)->take_reader();
  if (!reader) return fail(with_prefix(launch.reader_failed, reader.error()));
  auto writer = (*pty)->take_writer();
  if (!writer) return fail(with_prefix(launch.writer_failed, writer.error()));

  policy.started();

  std::thread reader_thread;
  try {
    reader_thread = std::thread(reader_loop, std::ref(sink), std::cref(sessionId),
                                std::ref(channel), std::ref(**reader));
  } catch (const std::system_error&) {
    return fail(AppError::ssh("failed to spawn thread"));
  }

  PendingWriter io(**writer, **pty);
  OutputBatch batch(launch.pacing);
  std::optional<AppResult<void>> result;
  std::string chunk;
  using Clock = OutputBatch::Clock;

  // Sends what is gathered as one event, then lets the policy see it.
  auto emit = [&]() -> std::optional<AppResult<void>> {
    OutputEvent e{sessionId, batch.take(Clock::now())};
    sink.output(e);
    return policy.output(e.data, io);
  };
  auto take_chunk = [&]() -> std::optional<AppResult<void>> {
    if (batch.would_overflow(chunk)) {
      if (auto r = emit()) return r;
    }
    batch.add(std::move(chunk), Clock::now());
    return std::nullopt;
  };
  auto emit_if_due = [&]() -> std::optional<AppResult<void>> {
    if (batch.due(Clock::now())) return emit();
    return std::nullopt;
  };
  auto emit_rest = [&]() -> std::optional<AppResult<void>> {
    if (!batch.empty()) return emit();
    return std::nullopt;
  };
  // How long to wait for output: no longer than the gathered output may wait.
  auto wait_time = [&](std::chrono::microseconds most) {
    return batch.empty() ? most : std::min(most, batch.until_due(Clock::now()));
  };

  // Feeds the output that is still on its way after the child ended through the policy, so a
  // refusal printed just before the exit still counts as one.
  auto drain = [&]() -> std::optional<AppResult<void>> {
    const auto deadline = Clock::now() + kDrainAfterExit;
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) return emit_rest();
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
      switch (channel.wait_output(wait_time(std::min<std::chrono::microseconds>(left, kCycle)),
                                  chunk)) {
        case TerminalChannel::Wait::Chunk:
          if (auto r = take_chunk()) return r;
          break;
        case TerminalChannel::Wait::StreamEnded:
          return emit_rest();
        case TerminalChannel::Wait::Work:
          if (channel.take_work().close) return emit_rest();
          break;
        case TerminalChannel::Wait::TimedOut:
          break;
      }
      if (auto r = emit_if_due()) return r;
    }
  };

  auto end_with = [&](AppResult<void> r) {
    result = std::move(r);
    (void)(*child)->kill();
  };

  while (!result) {
    auto work = channel.take_work();
    if (work.close) {
      policy.close_requested();
      (void)(*child)->kill();
      // What was read before the close still reaches the page; the policy has no say any more.
      if (!batch.empty()) sink.output(OutputEvent{sessionId, batch.take(Clock::now())});
      result = AppResult<void>{};
      break;
    }
    for (auto [cols, rows] : work.resizes) {
      (void)(*pty)->resize({cols, rows});
      policy.resized(cols, rows);
    }
    for (const auto& text : work.inputs) {
      policy.typed(text);
      io.type(text);
    }
    io.flush();

    // Input the terminal did not take yet is retried soon rather than after a full cycle.
    const std::chrono::microseconds most = io.has_pending() ? 2ms : kCycle;
    switch (channel.wait_output(wait_time(most), chunk)) {
      case TerminalChannel::Wait::Chunk:
        if (auto r = take_chunk()) {
          end_with(std::move(*r));
          continue;
        }
        break;
      case TerminalChannel::Wait::StreamEnded:
        // The last output goes out, and past the policy, before the end is decided.
        if (auto r = emit_rest()) {
          end_with(std::move(*r));
          continue;
        }
        if (policy.ends_with_child()) {
          // The output ends when the child closes the terminal, which is as it exits; give the
          // exit a moment to be seen so its code is not lost.
          const auto deadline = Clock::now() + kExitAfterStreamEnd;
          for (;;) {
            auto st = (*child)->try_wait();
            if (!st) {
              result = policy.wait_failed(st.error());
              break;
            }
            if (*st) {
              result = policy.exited(**st);
              break;
            }
            if (Clock::now() >= deadline) {
              result = AppResult<void>{};
              break;
            }
            std::this_thread::sleep_for(10ms);
          }
          continue;
        }
        break;
      case TerminalChannel::Wait::Work:
      case TerminalChannel::Wait::TimedOut:
        // A page that came back gets what was read while it was away, even from a quiet shell.
        sink.release_held(sessionId);
        if (auto r = policy.idle(io)) {
          end_with(std::move(*r));
          continue;
        }
        break;
    }
    if (auto r = emit_if_due()) {
      end_with(std::move(*r));
      continue;
    }

    if (policy.ends_with_child()) {
      auto st = (*child)->try_wait();
      if (!st) {
        result = policy.wait_failed(st.error());
      } else if (*st) {
        const std::uint32_t code = **st;
        if (auto r = drain()) {
          result = std::move(r);
        } else {
          result = policy.exited(code);
        }
      }
    }
  }

  // Teardown: the child first, so nothing writes into the terminal any more; then the reader,
  // woken explicitly because a grandchild may still hold the terminal open; then our ends of
  // the terminal.
  (void)(*child)->kill();
  (void)(*child)->wait();
  channel.stop_reader();
  (*reader)->interrupt();
  reader_thread.join();
  return std::move(*result);
}

}  // namespace quon
