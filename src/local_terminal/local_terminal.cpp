/*
 * Opens local shells as sessions of the shared terminal registry and offers them to the page as
 * commands. The open command passes the event sink and the calling page to `open`, which wraps the
 * launch in a job and gives it to start_session under a fresh id. When the job runs, it builds the
 * shell command and drives a TerminalSession, with the policy object supplying what is particular
 * to a local shell.
 */
#include "local_terminal/local_terminal.h"

#include <filesystem>
#include <utility>

#include "core/utf8.h"
#include "terminal/session_id.h"

namespace quon {
namespace {

// Keeps references to the sink and the id, so it must not outlive the context they come from; the
// job in `open` holds it on its own stack.
class LocalPolicy final : public TerminalPolicy {
 public:
  LocalPolicy(EventSink& sink, const std::string& id) : sink_(sink), id_(id) {}
  void started() override {
    sink_.status(StatusEvent{id_, "connected", std::nullopt, std::nullopt});
  }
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
  // The reset right after the banner line keeps the green out of the lines below and the prompt.
  // PowerShell's start-up script has its own copy of this wording, so a change belongs in both.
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

LocalTerminalMap::LocalTerminalMap()
    : TerminalRegistry(TerminalTexts{"local terminal session not found",
                                     "send local terminal input failed",
                                     "resize local terminal failed"}) {}

AppResult<std::string> LocalTerminalMap::open(std::shared_ptr<EventSink> sink,
                                              std::optional<std::string> workingDir,
                                              const std::string& page) {
  std::string id = make_session_id();
  TerminalJob job;
  // The folder is moved into the closure because the job may still need it after `open` has
  // returned.
  job.run = [workingDir = std::move(workingDir)](const TerminalContext& ctx) {
    LocalPolicy policy(ctx.events, ctx.sessionId);
    TerminalLaunch launch;
    launch.size = {120, 40};
    // Built when the job runs, so the folder check and the environment lookups reflect that
    // moment, not the call to `open`.
    launch.command = local_shell_command(workingDir);
    launch.open_failed = "open local terminal failed: ";
    launch.spawn_failed = "spawn local shell failed: ";
    launch.reader_failed = "create local terminal reader failed: ";
    launch.writer_failed = "create local terminal writer failed: ";
    return TerminalSession(ctx.events, ctx.gate, ctx.sessionId, ctx.channel, launch, policy).run();
  };
  job.failure = [](const AppError& e) {
    return std::pair<std::string, std::string>{"LOCAL_TERMINAL_ERROR", e.display()};
  };
  if (auto r = start_session(id, std::move(sink), page, std::move(job)); !r.ok()) {
    return fail(std::move(r.error()));
  }
  return id;
}

void register_local_terminal_commands(CommandTable& table,
                                      std::shared_ptr<LocalTerminalMap> terminals,
                                      std::shared_ptr<EventSink> events) {
  TerminalCommandSet set;
  set.open = "local_terminal_open";
  set.open_args = {{"workingDir", ArgType::OptionalText}};
  set.open_body = [terminals, events](const Args& a) -> CommandOutcome {
    auto id = terminals->open(events, a.opt_text("workingDir"), a.caller().page);
    if (!id) return fail(id.error().display());
    // The shell's name is looked up afresh, not taken from the session: "/bin/bash" gives "bash".
    Json out = Json::object();
    out["sessionId"] = *id;
    // The page names the tab after it ("bash", "zsh").
    out["shell"] = to_valid_utf8(std::filesystem::path(local_shell_path()).filename().string());
    return out;
  };
  set.send = "local_terminal_send";
  set.close = "local_terminal_close";
  set.resize = "local_terminal_resize";
  // `terminals` can be moved here because open_body already holds its own copy.
  register_terminal_commands(table, std::move(set), std::move(terminals));
}

}  // namespace quon
