#pragma once
// The open remote terminals by session id, and the four commands that reach them.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "events/app_error.h"
#include "events/events.h"
#include "ssh/connection_info.h"
#include "terminal/session_threads.h"
#include "terminal/terminal_engine.h"

namespace quon {

class SessionRegistry : public std::enable_shared_from_this<SessionRegistry> {
 public:
  // UI thread. Registers the session and starts its session thread; returns its id at once.
  // The session belongs to `page` (empty: to no page), and is closed when that page is gone.
  AppResult<std::string> connect(std::shared_ptr<EventSink> sink, ConnectionInfo info,
                                 const std::string& page = {});
  AppResult<void> send(const std::string& sessionId, std::string data);
  AppResult<void> resize(const std::string& sessionId, std::uint16_t cols, std::uint16_t rows);
  AppResult<void> close(const std::string& sessionId);

  // Any thread: a copy of the terminal's server, user and password, taken under the lock and
  // handed out after it is released, so no network work ever runs under it.
  std::optional<ConnectionInfo> connection_info(const std::string& sessionId) const;
  AppResult<ConnectionInfo> lookup(const std::string& sessionId) const;
  ConnectionLookup lookup_function() const;

  std::size_t size() const;
  // The open sessions' ids, for closing them all when the application ends.
  std::vector<std::string> ids() const;
  // Closes every session and waits for their threads (children ended, events sent), at most
  // until `deadline`; true when every thread has ended.
  bool close_all(std::chrono::steady_clock::time_point deadline);
  std::size_t running_threads() const { return threads_.running(); }

 private:
  struct Entry {
    TerminalSender sender;
    ConnectionInfo connection;
  };
  void session_thread(std::shared_ptr<EventSink> sink, std::string id, ConnectionInfo info,
                      std::shared_ptr<TerminalChannel> channel);

  mutable std::mutex mu_;
  std::map<std::string, Entry> sessions_;
  SessionThreads threads_;  // last: joined before the map goes
};

void register_ssh_terminal_commands(CommandTable& table, std::shared_ptr<SessionRegistry> sessions,
                                    std::shared_ptr<EventSink> events);

}  // namespace quon
