#include "ssh/session_registry.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "ssh/classify.h"
#include "ssh/remote_terminal.h"
#include "terminal/session_id.h"

namespace quon {
namespace {

StatusEvent status(const std::string& id, std::string s) {
  return StatusEvent{id, std::move(s), std::nullopt, std::nullopt};
}

AppError not_found() {
  return AppError::ssh("session not found");
}

}  // namespace

AppResult<std::string> SessionRegistry::connect(std::shared_ptr<EventSink> sink,
                                                ConnectionInfo info, const std::string& page) {
  // Never the password.
  std::fprintf(stderr, "[ssh_connect] request server_id=%s host=%s:%u user=%s\n",
               info.serverId.c_str(), info.host.c_str(), static_cast<unsigned>(info.port),
               info.username.c_str());
  std::string id = make_session_id();
  auto channel = std::make_shared<TerminalChannel>();
  emitDebug(*sink, "ssh.connect", "create session handle", id, info.serverId);
  {
    std::lock_guard lk(mu_);
    sessions_.insert_or_assign(id, Entry{TerminalSender(channel), info});
  }
  // Before the thread starts, so that its very first output already goes to its page.
  sink->flow.claim(id, page, [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) (void)self->close(id);
  });
  try {
    threads_.start([self = shared_from_this(), sink, id, info = std::move(info), channel] {
      self->session_thread(sink, id, info, channel);
    });
  } catch (const std::system_error&) {
    sink->flow.forget(id);
    std::lock_guard lk(mu_);
    sessions_.erase(id);
    return fail(AppError::ssh("failed to spawn thread"));
  }
  std::fprintf(stderr, "[ssh_connect] created session_id=%s\n", id.c_str());
  return id;
}

void SessionRegistry::session_thread(std::shared_ptr<EventSink> sink, std::string id,
                                     ConnectionInfo info,
                                     std::shared_ptr<TerminalChannel> channel) {
  const std::string server = info.serverId;
  emitDebug(*sink, "ssh.session", "thread started", id, server);
  sink->status(status(id, "connecting"));
  auto r = run_session(*sink, id, info, *channel);
  if (!r.ok()) {
    FailureCode f = classify_session_failure(r.error());
    emitDebug(*sink, "ssh.session", "run_session error: " + f.message, id, server);
    sink->status(StatusEvent{id, "error", f.code, f.message});
  }
  sink->status(status(id, "disconnected"));
  {
    std::optional<Entry> gone;  // dropped after the lock is released
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) {
      gone.emplace(std::move(it->second));
      sessions_.erase(it);
    }
  }
  emitDebug(*sink, "ssh.session", "thread exit", id, server);
}

AppResult<void> SessionRegistry::send(const std::string& sessionId, std::string data) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return fail(not_found());
  if (!it->second.sender.send_input(std::move(data))) return fail(AppError::ssh("send failed"));
  return {};
}

AppResult<void> SessionRegistry::resize(const std::string& sessionId, std::uint16_t cols,
                                        std::uint16_t rows) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return fail(not_found());
  if (!it->second.sender.send_resize(cols, rows)) return fail(AppError::ssh("resize failed"));
  return {};
}

AppResult<void> SessionRegistry::close(const std::string& sessionId) {
  std::optional<Entry> gone;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return fail(not_found());
    gone.emplace(std::move(it->second));
    sessions_.erase(it);
  }
  // The session may have ended already; then there is nobody to tell.
  (void)gone->sender.send_close();
  return {};
}

std::optional<ConnectionInfo> SessionRegistry::connection_info(const std::string& sessionId) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.connection;
}

AppResult<ConnectionInfo> SessionRegistry::lookup(const std::string& sessionId) const {
  auto info = connection_info(sessionId);
  if (!info) return fail(not_found());
  return std::move(*info);
}

ConnectionLookup SessionRegistry::lookup_function() const {
  std::weak_ptr<const SessionRegistry> self = weak_from_this();
  return [self](const std::string& sessionId) -> std::optional<ConnectionInfo> {
    auto reg = self.lock();
    if (!reg) return std::nullopt;
    return reg->connection_info(sessionId);
  };
}

std::size_t SessionRegistry::size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

bool SessionRegistry::close_all(std::chrono::steady_clock::time_point deadline) {
  for (const auto& id : ids()) (void)close(id);
  return threads_.wait_all(deadline);
}

std::vector<std::string> SessionRegistry::ids() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, _] : sessions_) out.push_back(id);
  return out;
}

void register_ssh_terminal_commands(CommandTable& table, std::shared_ptr<SessionRegistry> sessions,
                                    std::shared_ptr<EventSink> events) {
  table.add({"ssh_connect",
             {{"serverId", ArgType::Text},
              {"host", ArgType::Text},
              {"port", ArgType::SmallInt},
              {"username", ArgType::Text},
              {"password", ArgType::Text}},
             RunsOn::UiThread,
             [sessions, events](const Args& a) -> CommandOutcome {
               ConnectionInfo info{a.text("serverId"), a.text("host"), a.text("username"),
                                   a.text("password"), a.small_int("port")};
               auto id = sessions->connect(events, std::move(info), a.caller().page);
               if (!id) return fail(id.error().display());
               Json out = Json::object();
               out["sessionId"] = *id;
               return out;
             }});
  table.add({"ssh_send_cmd",
             {{"sessionId", ArgType::Text}, {"data", ArgType::Text}},
             RunsOn::UiThread,
             [sessions](const Args& a) -> CommandOutcome {
               return answer(sessions->send(a.text("sessionId"), a.text("data")));
             }});
  table.add({"ssh_close",
             {{"sessionId", ArgType::Text}},
             RunsOn::UiThread,
             [sessions](const Args& a) -> CommandOutcome {
               return answer(sessions->close(a.text("sessionId")));
             }});
  table.add(
      {"ssh_resize",
       {{"sessionId", ArgType::Text}, {"cols", ArgType::SmallInt}, {"rows", ArgType::SmallInt}},
       RunsOn::UiThread,
       [sessions](const Args& a) -> CommandOutcome {
         return answer(
             sessions->resize(a.text("sessionId"), a.small_int("cols"), a.small_int("rows")));
       }});
}

}  // namespace quon
