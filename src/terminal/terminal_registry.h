#pragma once
// The open terminals of one kind by session id, the session threads they run on, and the four
// commands that reach them. Remote and local terminals are two of these, told apart only by what
// their edge hands in: how a session runs (src/ssh, src/local_terminal), how its failure reads,
// and the texts of its commands' failures.
#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/dispatcher.h"
#include "events/app_error.h"
#include "events/events.h"
#include "flow/output_gate.h"
#include "terminal/session_threads.h"
#include "terminal/terminal_channel.h"
#include "terminal/terminal_session.h"

namespace quon {

// One session's own part, from its kind.
struct TerminalJob {
  // On the session thread, between its "connecting" and "disconnected" statuses: the terminal's
  // whole run.
  std::function<AppResult<void>(const TerminalContext&)> run;
  // The code and message of the "error" status for a run that failed.
  std::function<std::pair<std::string, std::string>(const AppError&)> failure;
  // Debug notes, first and last of all on the session thread (the last once the session has
  // left the registry). Either may be empty.
  std::function<void()> thread_started;
  std::function<void()> thread_ended;
};

// What a kind's commands say when they fail.
struct TerminalTexts {
  std::string not_found;
  std::string send_failed;
  std::string resize_failed;
};

class TerminalRegistry : public std::enable_shared_from_this<TerminalRegistry> {
 public:
  explicit TerminalRegistry(TerminalTexts texts) : texts_(std::move(texts)) {}

  // UI thread. Registers the session `id` with the kind's `detail` (see detail()), gives it to
  // `page` (empty: to no page; it is closed when its page is gone) and starts its thread, which
  // runs `job`.
  AppResult<void> start_session(const std::string& id, std::shared_ptr<EventSink> sink,
                                const std::string& page, TerminalJob job, std::any detail = {});
  AppResult<void> send(const std::string& sessionId, std::string data);
  AppResult<void> resize(const std::string& sessionId, std::uint16_t cols, std::uint16_t rows);
  AppResult<void> close(const std::string& sessionId);

  // Any thread: a copy of what the kind registered with the session, taken under the lock and
  // handed out after it is released; nullopt once the session is gone.
  template <class T>
  std::optional<T> detail(const std::string& sessionId) const {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return std::nullopt;
    const T* d = std::any_cast<T>(&it->second.detail);
    return d ? std::optional<T>(*d) : std::nullopt;
  }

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
    std::any detail;
  };
  void session_thread(const std::shared_ptr<EventSink>& sink, const std::string& id,
                      const TerminalJob& job, TerminalChannel& channel);
  // Takes the session out of the map; the caller drops it after the lock is released.
  std::optional<Entry> take(const std::string& sessionId);

  const TerminalTexts texts_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> sessions_;
  SessionThreads threads_;  // last: joined before the map goes
};

// The names of a kind's four commands, and its open command's own arguments and body (whose
// answer is the command's result). The other three take a "sessionId" and answer with nothing.
struct TerminalCommandSet {
  std::string open;
  std::vector<ArgSpec> open_args;
  CommandBody open_body;
  std::string send;
  std::string close;
  std::string resize;
};

void register_terminal_commands(CommandTable& table, TerminalCommandSet commands,
                                std::shared_ptr<TerminalRegistry> registry);

}  // namespace quon
