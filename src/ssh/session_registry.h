#pragma once
// The open remote terminals by session id, and the four ssh_* commands that reach them: the one
// terminal registry, with what the remote side adds to it (the login's debug notes, the failure's
// classification, the server each session reaches, which the file commands look up).
#include <memory>
#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "events/app_error.h"
#include "events/events.h"
#include "ssh/connection_info.h"
#include "terminal/terminal_registry.h"

namespace quon {

class SessionRegistry : public TerminalRegistry {
 public:
  SessionRegistry();

  // UI thread. Registers the session and starts its session thread; returns its id at once.
  // The session belongs to `page` (empty: to no page), and is closed when that page is gone.
  AppResult<std::string> connect(std::shared_ptr<EventSink> sink, ConnectionInfo info,
                                 const std::string& page = {});

  // Any thread: a copy of the terminal's server, user and password, taken under the lock and
  // handed out after it is released, so no network work ever runs under it.
  std::optional<ConnectionInfo> connection_info(const std::string& sessionId) const {
    return detail<ConnectionInfo>(sessionId);
  }
  AppResult<ConnectionInfo> lookup(const std::string& sessionId) const;
  ConnectionLookup lookup_function() const;
};

void register_ssh_terminal_commands(CommandTable& table, std::shared_ptr<SessionRegistry> sessions,
                                    std::shared_ptr<EventSink> events);

}  // namespace quon
