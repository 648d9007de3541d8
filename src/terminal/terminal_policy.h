#pragma once
// What differs between the kinds of terminal that run on the one session engine (the launcher,
// prompt answering, when the run ends, the debug records): a TerminalPolicy, which the engine
// asks at each point of the run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "events/app_error.h"
#include "sys/pty.h"

namespace quon {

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

}  // namespace quon
