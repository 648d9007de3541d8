#include "terminal/terminal_session.h"

#include <system_error>
#include <utility>

#include "terminal/utf8_stream.h"

namespace quon {
namespace {

constexpr std::size_t kReadSize = 16384;

AppError with_prefix(const std::string& prefix, const AppError& e) {
  return AppError::ssh(prefix + e.text());
}

}  // namespace

TerminalSession::TerminalSession(EventSink& events, OutputGate& gate, std::string sessionId,
                                 TerminalChannel& channel, const TerminalLaunch& launch,
                                 TerminalPolicy& policy, const TerminalClock& clock)
    : events_(events),
      gate_(gate),
      id_(std::move(sessionId)),
      channel_(channel),
      launch_(launch),
      policy_(policy),
      clock_(clock),
      batch_(launch.pacing) {}

AppResult<void> TerminalSession::run(const PtyOpener& open) {
  if (auto started = start(open); !started.ok()) {
    teardown();
    return started;
  }
  Outcome result;
  while (!result) result = step();
  teardown();
  return std::move(*result);
}

AppResult<void> TerminalSession::start(const PtyOpener& open) {
  if (launch_.refuse) return fail(*launch_.refuse);
  auto pty = open ? open(launch_.size) : platform::open_pty(launch_.size);
  if (!pty) return fail(with_prefix(launch_.open_failed, pty.error()));
  pty_ = std::move(*pty);
  auto child = pty_->spawn(launch_.command);
  if (!child) return fail(with_prefix(launch_.spawn_failed, child.error()));
  child_ = std::move(*child);
  auto reader = pty_->take_reader();
  if (!reader) return fail(with_prefix(launch_.reader_failed, reader.error()));
  reader_ = std::move(*reader);
  auto writer = pty_->take_writer();
  if (!writer) return fail(with_prefix(launch_.writer_failed, writer.error()));
  writer_ = std::move(*writer);
  input_.emplace(*writer_, *pty_);

  policy_.started();
  try {
    reader_thread_ = std::thread([this] { read_loop(); });
  } catch (const std::system_error&) {
    return fail(AppError::ssh("failed to spawn thread"));
  }
  return {};
}

void TerminalSession::read_loop() {
  std::string buf(kReadSize, '\0');
  Utf8Stream decoder;
  const std::stop_token stop = channel_.reader_stop_token();
  // A page that lags stops the reading at the gate, until it catches up or the reader is told
  // to stop.
  while (gate_.wait_for_room(id_, stop)) {
    auto n = reader_->read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    std::string text = decoder.push(std::string_view(buf.data(), *n));
    if (text.empty()) continue;
    if (!channel_.push_output(std::move(text))) break;
  }
  std::string rest = decoder.finish();
  if (!rest.empty()) (void)channel_.push_output(std::move(rest));
  channel_.reader_finished();
}

std::optional<AppResult<void>> TerminalSession::step() {
  auto work = channel_.take_work();
  if (work.close) return close();
  for (auto [cols, rows] : work.resizes) {
    (void)pty_->resize({cols, rows});
    policy_.resized(cols, rows);
  }
  for (const auto& text : work.inputs) {
    policy_.typed(text);
    input_->type(text);
  }
  input_->flush();

  std::string chunk;
  // No longer than the gathered output may wait.
  const auto deadline = batch_.due_by(clock_.now() + kIdleTurn);
  const auto woke = input_->has_pending()
                        ? channel_.wait_output_or_writable(deadline, clock_, *writer_, chunk)
                        : channel_.wait_output(deadline, clock_, chunk);
  switch (woke) {
    case TerminalChannel::Wait::Chunk:
      if (auto r = take_chunk(std::move(chunk))) return r;
      break;
    case TerminalChannel::Wait::StreamEnded:
      // The last output goes out, and past the policy, before the end is decided.
      if (auto r = emit_rest()) return r;
      if (policy_.ends_with_child()) return exit_after_stream_end();
      break;
    case TerminalChannel::Wait::Writable:
    case TerminalChannel::Wait::Work:
    case TerminalChannel::Wait::TimedOut:
      // A page that came back gets what was read while it was away, even from a quiet shell.
      events_.release_held(id_);
      if (auto r = policy_.idle(*input_)) return r;
      break;
  }
  if (auto r = emit_if_due()) return r;

  if (policy_.ends_with_child()) {
    auto st = child_->try_wait();
    if (!st) return policy_.wait_failed(st.error());
    if (*st) {
      const std::uint32_t code = **st;
      if (auto r = drain_after_exit()) return r;
      return policy_.exited(code);
    }
  }
  return std::nullopt;
}

AppResult<void> TerminalSession::close() {
  policy_.close_requested();
  (void)child_->kill();
  // What was read before the close still reaches the page; the policy has no say any more.
  if (!batch_.empty()) events_.output(OutputEvent{id_, batch_.take(clock_.now())});
  return {};
}

TerminalSession::Outcome TerminalSession::take_chunk(std::string chunk) {
  if (batch_.would_overflow(chunk)) {
    if (auto r = emit()) return r;
  }
  batch_.add(std::move(chunk), clock_.now());
  return std::nullopt;
}

TerminalSession::Outcome TerminalSession::emit() {
  OutputEvent e{id_, batch_.take(clock_.now())};
  events_.output(e);
  return policy_.output(e.data, *input_);
}

TerminalSession::Outcome TerminalSession::emit_if_due() {
  if (batch_.due(clock_.now())) return emit();
  return std::nullopt;
}

TerminalSession::Outcome TerminalSession::emit_rest() {
  if (!batch_.empty()) return emit();
  return std::nullopt;
}

TerminalSession::Outcome TerminalSession::drain_after_exit() {
  const auto deadline = clock_.now() + kDrainAfterExit;
  std::string chunk;
  while (clock_.now() < deadline) {
    switch (channel_.wait_output(batch_.due_by(deadline), clock_, chunk)) {
      case TerminalChannel::Wait::Chunk:
        if (auto r = take_chunk(std::move(chunk))) return r;
        break;
      case TerminalChannel::Wait::StreamEnded:
        return emit_rest();
      case TerminalChannel::Wait::Work:
        if (channel_.take_work().close) return emit_rest();
        break;
      case TerminalChannel::Wait::Writable:
      case TerminalChannel::Wait::TimedOut:
        break;
    }
    if (auto r = emit_if_due()) return r;
  }
  return emit_rest();
}

AppResult<void> TerminalSession::exit_after_stream_end() {
  // The output ends when the child closes the terminal, which is as it exits: the exit is waited
  // for a moment so that its code is not lost. A child that lives on without its terminal ends
  // the run all the same.
  auto st = child_->wait_for(kExitAfterStreamEnd);
  if (!st) return policy_.wait_failed(st.error());
  if (*st) return policy_.exited(**st);
  return {};
}

void TerminalSession::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  // The child first, so nothing writes into the terminal any more; then the reader, woken
  // explicitly (from the pty, because a grandchild may still hold the terminal open, and from
  // the gate, where a lagging page may hold it); then our ends of the terminal.
  if (child_) {
    (void)child_->kill();
    (void)child_->wait();
  }
  channel_.stop_reader();
  if (reader_) reader_->interrupt();
  if (reader_thread_.joinable()) reader_thread_.join();
  input_.reset();
  writer_.reset();
  reader_.reset();
  child_.reset();
  pty_.reset();
  // Commands for the session fail from now on, and its flow-control count is forgotten.
  channel_.close_receiver();
  gate_.forget(id_);
}

}  // namespace quon
