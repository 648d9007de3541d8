#include "local_terminal/local_terminal.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/utf8.h"
#include "terminal/session_id.h"

namespace quon {
namespace {

StatusEvent status(const std::string& id, std::string s) {
  return StatusEvent{id, std::move(s), std::nullopt, std::nullopt};
}

AppError not_found() {
  return AppError::ssh("local terminal session not found");
}

class LocalPolicy final : public TerminalPolicy {
 public:
  LocalPolicy(EventSink& sink, const std::string& id) : sink_(sink), id_(id) {}
  void started() override { sink_.status(status(id_, "connected")); }
  void resized(std::uint16_t cols, std::uint16_t rows) override {
    // This record carries no clock reading: tsMs is 0 on purpose.
    sink_.debug(DebugRecord{0, "local.resize",
                            "pty resize " + std::to_string(cols) + "x" + std::to_string(rows), id_,
                            std::nullopt});
  }
  std::optional<AppResult<void>> output(const std::string&, TerminalIo&) override {
    return std::nullopt;
  }
  // A shell that exits (the user typed exit) leaves the tab open until it is closed.
  bool ends_with_child() const override { return false; }

 private:
  EventSink& sink_;
  const std::string& id_;
};

}  // namespace

std::string local_welcome_text() {
  return "\n"
         "\n"
         "\x1b[32mlocal @ quon-ssh  $ ./welcome.sh\x1b[0m\n"
         "\n"
         "欢迎使用 Quon ssh\n"
         "\n"
         "纯本地、无广告、极速、加密、极简。\n"
         "\n"
         "新增服务器后，双击左侧卡片即可创建终端连接。\n"
         "\n"
         "\n";
}

AppResult<std::string> LocalTerminalMap::open(std::shared_ptr<EventSink> sink,
                                              std::optional<std::string> workingDir,
                                              const std::string& page) {
  std::string id = make_session_id();
  auto channel = std::make_shared<TerminalChannel>();
  {
    std::lock_guard lk(mu_);
    sessions_.insert_or_assign(id, TerminalSender(channel));
  }
  // Before the thread starts, so that its very first output already goes to its page.
  sink->flow.claim(id, page, [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) (void)self->close(id);
  });
  try {
    threads_.start([self = shared_from_this(), sink, id, workingDir = std::move(workingDir),
                    channel] { self->session_thread(sink, id, workingDir, channel); });
  } catch (const std::system_error&) {
    sink->flow.forget(id);
    std::lock_guard lk(mu_);
    sessions_.erase(id);
    return fail(AppError::ssh("failed to spawn thread"));
  }
  return id;
}

void LocalTerminalMap::session_thread(std::shared_ptr<EventSink> sink, std::string id,
                                      std::optional<std::string> workingDir,
                                      std::shared_ptr<TerminalChannel> channel) {
  sink->status(status(id, "connecting"));
  LocalPolicy policy(*sink, id);
  TerminalLaunch launch;
  launch.size = {120, 40};
  launch.command = local_shell_command(workingDir);
  launch.open_failed = "open local terminal failed: ";
  launch.spawn_failed = "spawn local shell failed: ";
  launch.reader_failed = "create local terminal reader failed: ";
  launch.writer_failed = "create local terminal writer failed: ";
  auto r = run_terminal(*sink, id, *channel, launch, policy);
  if (!r.ok()) {
    sink->status(StatusEvent{id, "error", "LOCAL_TERMINAL_ERROR", r.error().display()});
  }
  sink->status(status(id, "disconnected"));
  std::optional<TerminalSender> gone;  // dropped after the lock is released
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it != sessions_.end()) {
    gone.emplace(std::move(it->second));
    sessions_.erase(it);
  }
}

AppResult<void> LocalTerminalMap::send(const std::string& sessionId, std::string data) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return fail(not_found());
  if (!it->second.send_input(std::move(data))) {
    return fail(AppError::ssh("send local terminal input failed"));
  }
  return {};
}

AppResult<void> LocalTerminalMap::resize(const std::string& sessionId, std::uint16_t cols,
                                         std::uint16_t rows) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return fail(not_found());
  if (!it->second.send_resize(cols, rows)) {
    return fail(AppError::ssh("resize local terminal failed"));
  }
  return {};
}

AppResult<void> LocalTerminalMap::close(const std::string& sessionId) {
  std::optional<TerminalSender> gone;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return fail(not_found());
    gone.emplace(std::move(it->second));
    sessions_.erase(it);
  }
  (void)gone->send_close();
  return {};
}

std::size_t LocalTerminalMap::size() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

bool LocalTerminalMap::close_all(std::chrono::steady_clock::time_point deadline) {
  for (const auto& id : ids()) (void)close(id);
  return threads_.wait_all(deadline);
}

std::vector<std::string> LocalTerminalMap::ids() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, _] : sessions_) out.push_back(id);
  return out;
}

void register_local_terminal_commands(CommandTable& table,
                                      std::shared_ptr<LocalTerminalMap> terminals,
                                      std::shared_ptr<EventSink> events) {
  table.add({"local_terminal_open",
             {{"workingDir", ArgType::OptionalText}},
             RunsOn::UiThread,
             [terminals, events](const Args& a) -> CommandOutcome {
               auto id = terminals->open(events, a.opt_text("workingDir"), a.caller().page);
               if (!id) return fail(id.error().display());
               Json out = Json::object();
               out["sessionId"] = *id;
               // The page names the tab after it ("bash", "zsh").
               out["shell"] =
                   to_valid_utf8(std::filesystem::path(local_shell_path()).filename().string());
               return out;
             }});
  table.add({"local_terminal_send",
             {{"sessionId", ArgType::Text}, {"data", ArgType::Text}},
             RunsOn::UiThread,
             [terminals](const Args& a) -> CommandOutcome {
               return answer(terminals->send(a.text("sessionId"), a.text("data")));
             }});
  table.add({"local_terminal_close",
             {{"sessionId", ArgType::Text}},
             RunsOn::UiThread,
             [terminals](const Args& a) -> CommandOutcome {
               return answer(terminals->close(a.text("sessionId")));
             }});
  table.add(
      {"local_terminal_resize",
       {{"sessionId", ArgType::Text}, {"cols", ArgType::SmallInt}, {"rows", ArgType::SmallInt}},
       RunsOn::UiThread,
       [terminals](const Args& a) -> CommandOutcome {
         return answer(
             terminals->resize(a.text("sessionId"), a.small_int("cols"), a.small_int("rows")));
       }});
}

}  // namespace quon
