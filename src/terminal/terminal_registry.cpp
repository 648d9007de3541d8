/*
 * Keeps the open sessions in a map under one mutex and runs each session's job on a thread of its
 * own. start_session stores a sender for the new channel, claims the page and starts the thread;
 * send, resize and close then look the sender up by id and pass work through it to the running
 * job. Entries leave the map through take, called by close, by the ending thread or by a failed
 * start.
 */
#include "terminal/terminal_registry.h"

#include <system_error>

namespace quon {
namespace {

StatusEvent status(const std::string& id, std::string s) {
  return StatusEvent{id, std::move(s), std::nullopt, std::nullopt};
}

}  // namespace

AppResult<void> TerminalRegistry::start_session(const std::string& id,
                                                std::shared_ptr<EventSink> sink,
                                                const std::string& page, TerminalJob job,
                                                std::any detail) {
  auto channel = std::make_shared<TerminalChannel>();
  {
    // The lock ends with this block because mu_ is not recursive, and the failure path below locks
    // it again in take.
    std::lock_guard lk(mu_);
    sessions_.insert_or_assign(id, Entry{TerminalSender(channel), std::move(detail)});
  }
  // Before the thread starts, so that its very first output already goes to its page.
  sink->flow.claim(id, page, [weak = weak_from_this(), id] {
    // Held weakly, so a claim alone does not keep the registry alive; with the registry gone the
    // callback does nothing.
    if (auto self = weak.lock()) (void)self->close(id);
  });
  try {
    // The lambda owns the registry, sink, job and channel, so the references session_thread takes
    // stay valid for the whole run.
    threads_.start([self = shared_from_this(), sink, id, job = std::move(job), channel] {
      self->session_thread(sink, id, job, *channel);
    });
  } catch (const std::system_error&) {
    sink->flow.forget(id);
    (void)take(id);
    return fail(AppError::ssh("failed to spawn thread"));
  }
  return {};
}

void TerminalRegistry::session_thread(const std::shared_ptr<EventSink>& sink, const std::string& id,
                                      const TerminalJob& job, TerminalChannel& channel) {
  if (job.thread_started) job.thread_started();
  sink->status(status(id, "connecting"));
  auto r = job.run(TerminalContext{*sink, sink->flow, id, channel});
  // A failed run reports "error" and then "disconnected" as well, so the page gets the closing
  // status either way.
  if (!r.ok()) {
    auto [code, message] = job.failure(r.error());
    sink->status(StatusEvent{id, "error", std::move(code), std::move(message)});
  }
  sink->status(status(id, "disconnected"));
  (void)take(id);
  if (job.thread_ended) job.thread_ended();
}

// Find and erase happen under one lock: of two callers racing for an id, one gets the entry and
// the other nullopt.
std::optional<TerminalRegistry::Entry> TerminalRegistry::take(const std::string& sessionId) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return std::nullopt;
  std::optional<Entry> gone(std::move(it->second));
  sessions_.erase(it);
  return gone;
}

AppResult<void> TerminalRegistry::send(const std::string& sessionId, std::string data) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return fail(AppError::ssh(texts_.not_found));
  // Teardown closes the receiver before the entry is taken out, so a send in between finds the id
  // but is refused here.
  if (!it->second.sender.send_input(std::move(data))) {
    return fail(AppError::ssh(texts_.send_failed));
  }
  return {};
}

AppResult<void> TerminalRegistry::resize(const std::string& sessionId, std::uint16_t cols,
                                         std::uint16_t rows) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return fail(AppError::ssh(texts_.not_found));
  if (!it->second.sender.send_resize(cols, rows)) {
    return fail(AppError::ssh(texts_.resize_failed));
  }
  return {};
}

AppResult<void> TerminalRegistry::close(const std::string& sessionId) {
  // Taken out first, so a repeated close answers not_found; the thread is only told to end, not
  // waited for.
  auto gone = take(sessionId);
  if (!gone) return fail(AppError::ssh(texts_.not_found));
  // The session may have ended already; then there is nobody to tell.
  (void)gone->sender.send_close();
  return {};
}

std::size_t TerminalRegistry::size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

std::vector<std::string> TerminalRegistry::ids() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, _] : sessions_) out.push_back(id);
  return out;
}

bool TerminalRegistry::close_all(std::chrono::steady_clock::time_point deadline) {
  // ids() returns a copy, since close erases from the map; a session that ended meanwhile just
  // yields an ignored not_found.
  for (const auto& id : ids()) (void)close(id);
  return threads_.wait_all(deadline);
}

void register_terminal_commands(CommandTable& table, TerminalCommandSet commands,
                                std::shared_ptr<TerminalRegistry> registry) {
  table.add({std::move(commands.open), std::move(commands.open_args), RunsOn::UiThread,
             std::move(commands.open_body)});
  // The handlers share ownership of the registry, which therefore lives as long as they do.
  table.add({std::move(commands.send),
             {{"sessionId", ArgType::Text}, {"data", ArgType::Text}},
             RunsOn::UiThread,
             [registry](const Args& a) -> CommandOutcome {
               return answer(registry->send(a.text("sessionId"), a.text("data")));
             }});
  table.add({std::move(commands.close),
             {{"sessionId", ArgType::Text}},
             RunsOn::UiThread,
             [registry](const Args& a) -> CommandOutcome {
               return answer(registry->close(a.text("sessionId")));
             }});
  table.add(
      {std::move(commands.resize),
       {{"sessionId", ArgType::Text}, {"cols", ArgType::SmallInt}, {"rows", ArgType::SmallInt}},
       RunsOn::UiThread,
       [registry](const Args& a) -> CommandOutcome {
         return answer(
             registry->resize(a.text("sessionId"), a.small_int("cols"), a.small_int("rows")));
       }});
}

}  // namespace quon
