#pragma once
// What a terminal's reader asks before it reads more output: whether the session's page has room
// for it (see output_flow.h). OutputFlow is the one in use; tests may stand in for it.
#include <stop_token>
#include <string>

namespace quon {

class OutputGate {
 public:
  virtual ~OutputGate() = default;
  // Any thread. Waits while the session may not send: true once it may, false once `stop` is
  // requested (at once, even while the page lags).
  virtual bool wait_for_room(const std::string& sessionId, std::stop_token stop) = 0;
  // The session reads no more output.
  virtual void forget(const std::string& sessionId) = 0;
};

}  // namespace quon
