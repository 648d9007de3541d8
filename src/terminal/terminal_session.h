#pragma once
// One terminal session on the engine both remote and local terminals run on: a child in a pty, a
// reader thread, the input / resize / close queues from the commands (a TerminalChannel), and the
// session's turns on the calling thread. What differs between the kinds is a TerminalPolicy.
//
// The reader reads the pty while the session's page has room (the OutputGate), decodes it and
// queues it for the session thread, which gathers it into "ssh-output" events (OutputBatch) and
// shows it to the policy. Every wait is on work: the reader on the gate, the pty or the queue (all
// woken when it is told to stop); the session thread on the channel, or on the terminal taking
// input again while typed input waits, with one bound: a turn lasts at most kIdleTurn, because
// the policy looks at the terminal's mode and a page that came back is sent what waits for it
// then, and neither of those is an event to wait on.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "events/app_error.h"
#include "events/events.h"
#include "flow/output_gate.h"
#include "sys/pty.h"
#include "terminal/output_batch.h"
#include "terminal/pending_input.h"
#include "terminal/terminal_channel.h"
#include "terminal/terminal_clock.h"
#include "terminal/terminal_policy.h"

namespace quon {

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

// What a session's thread has to run its terminal with.
struct TerminalContext {
  EventSink& events;
  OutputGate& gate;
  const std::string& sessionId;
  TerminalChannel& channel;
};

using PtyOpener = std::function<AppResult<std::unique_ptr<platform::Pty>>(platform::PtySize)>;

class TerminalSession {
 public:
  // The longest a turn waits when nothing comes (see above).
  static constexpr std::chrono::milliseconds kIdleTurn{20};
  // After the child ended, how long its last output may take to come out of the pty (its refusal
  // message, say) before the run is classified.
  static constexpr std::chrono::milliseconds kDrainAfterExit{500};
  // After the output ended, how long the child may take to be seen as exited.
  static constexpr std::chrono::milliseconds kExitAfterStreamEnd{1000};

  // `events` takes the session's "ssh-output" events, in order and paced by `launch.pacing`
  // (the policy emits the rest); `gate` holds its reading back while its page lags. All of them
  // outlive the session.
  TerminalSession(EventSink& events, OutputGate& gate, std::string sessionId,
                  TerminalChannel& channel, const TerminalLaunch& launch, TerminalPolicy& policy,
                  const TerminalClock& clock = TerminalClock::steady());
  ~TerminalSession() { teardown(); }
  TerminalSession(const TerminalSession&) = delete;
  TerminalSession& operator=(const TerminalSession&) = delete;

  // The whole run on the calling (session) thread: start, turns until the policy, the child or
  // a close ends it, teardown.
  AppResult<void> run(const PtyOpener& open = {});

  // Opens the terminal (`open`, or the platform's pty), starts the child in it and the reader
  // thread. A failure names its step; teardown() still follows.
  AppResult<void> start(const PtyOpener& open = {});
  // One turn: the commands' work, then output (waited for until gathered output is due, or at
  // most kIdleTurn), then the child's state. A value: the run is over, with that result.
  std::optional<AppResult<void>> step();
  // Ends the child, then the reader, then the session: from here on its commands fail and its
  // flow-control count is forgotten. Once; the destructor does it when nobody did.
  void teardown();

 private:
  using Outcome = std::optional<AppResult<void>>;

  void read_loop();
  AppResult<void> close();
  Outcome take_chunk(std::string chunk);
  // Sends what is gathered as one event, then lets the policy see it.
  Outcome emit();
  Outcome emit_if_due();
  Outcome emit_rest();
  // Feeds the output still on its way after the child ended through the policy, so that a
  // refusal printed just before the exit still counts as one.
  Outcome drain_after_exit();
  AppResult<void> exit_after_stream_end();

  EventSink& events_;
  OutputGate& gate_;
  const std::string id_;
  TerminalChannel& channel_;
  const TerminalLaunch& launch_;
  TerminalPolicy& policy_;
  const TerminalClock& clock_;
  OutputBatch batch_;
  // In teardown order, last first (see teardown()): the input goes with the writer and pty it
  // writes to; the reader thread is joined before its reader goes.
  std::unique_ptr<platform::Pty> pty_;
  std::unique_ptr<platform::ChildProcess> child_;
  std::unique_ptr<platform::PtyReader> reader_;
  std::unique_ptr<platform::PtyWriter> writer_;
  std::optional<PendingInput> input_;
  std::thread reader_thread_;
  bool torn_down_ = false;
};

}  // namespace quon
