#include "ssh/remote_terminal.h"

#include <algorithm>
#include <cstdlib>

namespace quon {
namespace {

constexpr std::string_view kHostKeyQuestion = "are you sure you want to continue connecting";
constexpr std::string_view kHostKeyChoices = "(yes/no/[fingerprint])";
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

class RemotePolicy final : public TerminalPolicy {
 public:
  RemotePolicy(EventSink& sink, const std::string& sessionId, const ConnectionInfo& info)
      : sink_(sink), id_(sessionId), server_(info.serverId), rules_(info.password) {}

  void debug(std::string message) { emitDebug(sink_, "ssh.run", std::move(message), id_, server_); }

  void resized(std::uint16_t cols, std::uint16_t rows) override {
    debug("pty resize " + std::to_string(cols) + "x" + std::to_string(rows));
  }
  void close_requested() override { debug("close requested"); }

  std::optional<AppResult<void>> output(const std::string& chunk, TerminalIo& io) override {
    ChunkVerdict v = rules_.on_chunk(chunk);
    if (v.answer) io.type(*v.answer);
    if (v.refused) return AppResult<void>(fail(AppError::coded("AUTH_FAILED", "账号或密码不正确")));
    if (v.connected) sink_.status(StatusEvent{id_, "connected", std::nullopt, std::nullopt});
    for (auto& m : v.debug) debug(std::move(m));
    return std::nullopt;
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
  EventSink& sink_;
  const std::string& id_;
  std::string server_;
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

ChunkVerdict LoginRules::on_chunk(std::string_view chunk) {
  ChunkVerdict v;
  // ASCII-only lowering: the phrases are ASCII, and other bytes must stay where they are.
  const std::string lower = ascii_lower(chunk);
  const bool password_prompt = contains(lower, kPasswordPrompt);
  if (!logged_in_) {
    if (contains(lower, kHostKeyQuestion) || contains(lower, kHostKeyChoices)) {
      v.answer = "yes\r";
      v.debug.push_back("host verification prompt detected; sent yes");
      return v;
    }
    if (password_prompt && !password_sent_) {
      v.answer = password_ + "\r";
      v.debug.push_back("password prompt detected; password sent");
      password_sent_ = true;
      return v;
    }
    if (std::any_of(std::begin(kRefusals), std::end(kRefusals),
                    [&](std::string_view p) { return contains(lower, p); })) {
      v.refused = true;
      return v;
    }
    // The echo of the line end after the password is white space only: not yet the shell.
    if (password_sent_ && !password_prompt && !only_blank(chunk)) {
      logged_in_ = true;
      v.debug.push_back("login finished; prompts are no longer answered");
    }
  }
  if (!connected_ && !password_prompt && !contains(lower, "continue connecting")) {
    connected_ = true;
    v.connected = true;
    v.debug.push_back("connected");
  }
  return v;
}

AppResult<void> run_session(EventSink& sink, const std::string& sessionId,
                            const ConnectionInfo& info, TerminalChannel& channel) {
  RemotePolicy policy(sink, sessionId, info);
  policy.debug("backend: posix " + std::string(kSshProgram) + " pty");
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
  return run_terminal(sink, sessionId, channel, launch, policy);
}

}  // namespace quon
