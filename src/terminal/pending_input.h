#pragma once
// Keystrokes on their way into the terminal, in order. What the terminal does not take now (its
// child is not reading, and its input buffer is full) waits here until it can take more: the
// session thread then waits for that (PtyWriter::wait_writable) besides its other work.
#include <optional>
#include <string>
#include <string_view>

#include "sys/pty.h"
#include "terminal/terminal_policy.h"

namespace quon {

class PendingInput final : public TerminalIo {
 public:
  PendingInput(platform::PtyWriter& writer, const platform::Pty& pty)
      : writer_(writer), pty_(pty) {}

  void type(std::string_view bytes) override;
  std::optional<platform::PtyMode> mode() const override { return pty_.mode(); }
  // Writes what the terminal takes now.
  void flush();
  bool has_pending() const { return !pending_.empty(); }

 private:
  platform::PtyWriter& writer_;
  const platform::Pty& pty_;
  std::string pending_;
};

}  // namespace quon
