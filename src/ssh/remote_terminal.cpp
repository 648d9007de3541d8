#include "ssh/remote_terminal.h"

#include <algorithm>
#include <cstdlib>

namespace quon {
namespace {

constexpr std::string_view kHostKeyQuestion = "are you sure you want to continue connecting";
constexpr std::string_view kHostKeyChoices = "(yes/no";
constexpr std::string_view kPasswordPrompt = "password:";
constexpr std::string_view kRefusals[] = {"permission denied", "authentication failed"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

bool only_blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
  });
}

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// The last line of the output as a prompt leaves it: trailing blanks and cursor control
// sequences (ESC [ ... final byte) dropped, and only what follows the last line break.
std::string_view prompt_line(std::string_view s) {
  for (;;) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (s.empty() || s.back() < 0x40 || s.back() > 0x7E) break;
    const auto esc = s.rfind("\x1b[");
    if (esc == std::string_view::npos) break;
    const auto params = s.substr(esc + 2, s.size() - esc - 3);
    if (!std::all_of(params.begin(), params.end(), [](char c) { return c >= 0x20 && c <= 0x3F; })) {
      break;
    }
    s = s.substr(0, esc);
  }
  const auto nl = s.find_last_of("\r\n");
  return nl == std::string_view::npos ? s : s.substr(nl + 1);
}

bool is_password_prompt(std::string_view line) {
  return ends_with(line, kPasswordPrompt);
}

bool is_host_key_question(std::string_view line) {
  return ends_with(line, "?") &&
         (contains(line, kHostKeyQuestion) || contains(line, kHostKeyChoices));
}

bool holds_refusal(std::string_view lower) {
  return std::any_of(std::begin(kRefusals), std::end(kRefusals),
                     [&](std::string_view p) { return contains(lower, p); });
}

// ssh's own last words when no method is left: "user@host: Permission denied (publickey)." on a
// line of its own.
bool holds_final_refusal(std::string_view lower) {
  constexpr std::string_view kFinal = "permission denied (";
  std::size_t start = 0;
  while (start < lower.size()) {
    std::size_t end = lower.find('\n', start);
    if (end == std::string_view::npos) end = lower.size();
    std::string_view line = lower.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    const std::size_t at = line.find(kFinal);
    if (at != std::string_view::npos && line.ends_with(").") &&
        (at == 0 || line.substr(0, at).ends_with(": "))) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Before the password was typed, a server's banner may say anything ("permission denied to
// unauthorised users"), so only ssh's own closing line counts; after it, any refusal phrase does.
bool refusal_counts(std::string_view lower, bool password_sent) {
  return password_sent ? holds_refusal(lower) : holds_final_refusal(lower);
}

// Keeps the end of the login's output; prompts are short and only the last line matters.
constexpr std::size_t kTailBytes = 1024;

class RemotePolicy final : public TerminalPolicy {
 public:
  RemotePolicy(EventSink& sink, const std::string& sessionId, const ConnectionInfo& info,
               std::function<LoginRules::Clock::time_point()> clock)
      : sink_(sink),
        id_(sessionId),
        server_(info.serverId),
        clock_(clock ? std::move(clock) : [] { return LoginRules::Clock::now(); }),
        rules_(info.password, clock_()) {}

  void debug(std::string message) { emitDebug(sink_, "ssh.run", std::move(message), id_, server_); }

  void resized(std::uint16_t cols, std::uint16_t rows) override {
    debug("pty resize " + std::to_string(cols) + "x" + std::to_string(rows));
  }
  void close_requested() override { debug("close requested"); }

  std::optional<AppResult<void>> output(const std::string& chunk, TerminalIo& io) override {
    if (rules_.over()) return std::nullopt;
    return act(rules_.on_output(chunk, io.mode(), clock_()), io);
  }
  void typed(std::string_view) override {
    if (!rules_.over()) rules_.on_typed();
  }
  std::optional<AppResult<void>> idle(TerminalIo& io) override {
    if (rules_.over()) return std::nullopt;
    return act(rules_.on_idle(io.mode(), clock_()), io);
  }

  bool ends_with_child() const override { return true; }

  AppResult<void> exited(std::uint32_t code) override {
    if (code == 0) return {};
    return fail(AppError::coded(
        "SSH_PROCESS_EXIT",
        std::string(kSshProgram) + " 已退出：Exited with code " + std::to_string(code)));
  }
  AppResult<void> wait_failed(const AppError& e) override {
    return fail(AppError::ssh(std::string(kSshProgram) + " wait failed: " + e.text()));
  }

 private:
  std::optional<AppResult<void>> act(LoginStep v, TerminalIo& io) {
    if (v.answer) io.type(*v.answer);
    for (auto& m : v.debug) debug(std::move(m));
    if (v.refused) return AppResult<void>(fail(AppError::coded("AUTH_FAILED", "账号或密码不正确")));
    if (v.connected) sink_.status(StatusEvent{id_, "connected", std::nullopt, std::nullopt});
    return std::nullopt;
  }

  EventSink& sink_;
  const std::string& id_;
  std::string server_;
  std::function<LoginRules::Clock::time_point()> clock_;
  LoginRules rules_;
};

}  // namespace

std::vector<std::string> ssh_arguments(const ConnectionInfo& info) {
  return {"-tt",
          "-p",
          std::to_string(info.port),
          "-o",
          "ConnectTimeout=" + std::to_string(10),
          "-o",
          "ServerAliveInterval=10",
          "-o",
          "ServerAliveCountMax=3",
          "-o",
          "StrictHostKeyChecking=accept-new",
          "-o",
          "PreferredAuthentications=password,keyboard-interactive",
          "-o",
          "PubkeyAuthentication=no",
          "-o",
          "NumberOfPasswordPrompts=1",
          info.username + "@" + info.host};
}

std::optional<std::string> unsafe_destination(const ConnectionInfo& info) {
  auto bad_char = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u <= 0x20 || u == 0x7F;
    });
  };
  if (info.username.empty() || info.username.front() == '-' || bad_char(info.username)) {
    return "invalid user name for " + std::string(kSshProgram);
  }
  if (info.host.empty() || info.host.front() == '-' || bad_char(info.host) ||
      contains(info.host, "@")) {
    return "invalid host for " + std::string(kSshProgram);
  }
  return std::nullopt;
}

void LoginRules::answer(LoginStep& v, std::string bytes, std::string message) {
  v.answer = std::move(bytes);
  v.debug.push_back(std::move(message));
  answered_at_ = outputs_;
}

void LoginRules::finish(LoginStep& v) {
  over_ = true;
  tail_.clear();
  tail_.shrink_to_fit();
  v.connected = true;
  v.debug.push_back("login finished; prompts are no longer answered");
  v.debug.push_back("connected");
}

LoginStep LoginRules::on_output(std::string_view chunk, std::optional<platform::PtyMode> mode,
                                Clock::time_point now) {
  if (over_) return {};
  ++outputs_;
  typed_since_output_ = false;
  // ASCII-only lowering: the phrases are ASCII, and other bytes must stay where they are.
  tail_ += ascii_lower(chunk);
  if (tail_.size() > kTailBytes) tail_.erase(0, tail_.size() - kTailBytes);
  return mode ? with_mode(*mode, chunk) : by_text(chunk, now);
}

LoginStep LoginRules::on_idle(std::optional<platform::PtyMode> mode, Clock::time_point now) {
  if (over_) return {};
  if (mode) return with_mode(*mode, {});
  LoginStep v;
  if (now - start_ >= kTextLoginLimit) finish(v);
  return v;
}

LoginStep LoginRules::with_mode(platform::PtyMode mode, std::string_view chunk) {
  LoginStep v;
  if (!mode.canonical) {
    // The session has started: from here on every byte is the remote side's.
    finish(v);
    return v;
  }
  const std::string_view line = prompt_line(tail_);
  if (may_answer() && !typed_since_output_ && is_host_key_question(line)) {
    answer(v, "yes\r", "host verification prompt detected; sent yes");
    return v;
  }
  if (may_answer() && !mode.echo && !password_sent_ && !typed_since_output_ &&
      is_password_prompt(line)) {
    password_sent_ = true;
    answer(v, password_ + "\r", "password prompt detected; password sent");
    return v;
  }
  if (!chunk.empty() && refusal_counts(ascii_lower(chunk), password_sent_)) v.refused = true;
  return v;
}

LoginStep LoginRules::by_text(std::string_view chunk, Clock::time_point now) {
  LoginStep v;
  const std::string lower = ascii_lower(chunk);
  const std::string_view line = prompt_line(tail_);
  if (is_host_key_question(line)) {
    answer(v, "yes\r", "host verification prompt detected; sent yes");
    return v;
  }
  if (!password_sent_ && is_password_prompt(line)) {
    password_sent_ = true;
    answer(v, password_ + "\r", "password prompt detected; password sent");
    return v;
  }
  if (refusal_counts(lower, password_sent_)) {
    v.refused = true;
    return v;
  }
  // The echo of the line end after the password is white space only: not yet the shell.
  if ((password_sent_ && !contains(lower, kPasswordPrompt) && !only_blank(chunk)) ||
      now - start_ >= kTextLoginLimit) {
    finish(v);
  }
  return v;
}

std::unique_ptr<TerminalPolicy> make_remote_policy(
    EventSink& sink, const std::string& sessionId, const ConnectionInfo& info,
    std::function<LoginRules::Clock::time_point()> clock) {
  return std::make_unique<RemotePolicy>(sink, sessionId, info, std::move(clock));
}

AppResult<void> run_session(const TerminalContext& ctx, const ConnectionInfo& info) {
  RemotePolicy policy(ctx.events, ctx.sessionId, info, {});
  policy.debug("backend: " + std::string(kTerminalBackend) + " " + kSshProgram + " pty");
  const std::string name = kSshProgram;
  TerminalLaunch launch;
  launch.size = {120, 40};
  launch.command.program = kSshProgram;
  launch.command.args = ssh_arguments(info);
  launch.open_failed = "open " + name + " pty failed: ";
  launch.spawn_failed = "spawn " + name + " failed: ";
  launch.reader_failed = "create " + name + " reader failed: ";
  launch.writer_failed = "create " + name + " writer failed: ";
  // The page's terminal is an xterm; a backend started from a desktop launcher may have no TERM.
  if (!std::getenv("TERM")) launch.command.env.emplace_back("TERM", "xterm-256color");
  if (auto why = unsafe_destination(info)) launch.refuse = AppError::ssh(*why);
  return TerminalSession(ctx.events, ctx.gate, ctx.sessionId, ctx.channel, launch, policy).run();
}

}  // namespace quon
