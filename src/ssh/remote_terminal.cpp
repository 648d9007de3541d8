#include "ssh/remote_terminal.h"

#include <algorithm>
#include <cstdlib>

#include "ssh/classify.h"
#include "ssh/key_files.h"
#include "ssh/ssh_config.h"

namespace quon {
namespace {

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

bool holds_refusal(std::string_view lower) {
  return std::any_of(std::begin(kRefusals), std::end(kRefusals),
                     [&](std::string_view p) { return contains(lower, p); });
}

// The methods ssh's closing "Permission denied (a,b)." line names, and whose user@host it was.
struct FinalRefusal {
  std::string who;
  std::string methods;
};

std::optional<FinalRefusal> final_refusal(std::string_view lower) {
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
      FinalRefusal r;
      if (at >= 2) r.who = std::string(line.substr(0, at - 2));
      const auto list = line.substr(at + kFinal.size());
      r.methods = std::string(list.substr(0, list.size() - 2));
      return r;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Whether a line of the output starts with `text` (ssh's own lines do; a banner's words inside
// another line do not count).
bool has_line(std::string_view lower, std::string_view text) {
  std::size_t at = 0;
  while ((at = lower.find(text, at)) != std::string_view::npos) {
    if (at == 0 || lower[at - 1] == '\n' || lower[at - 1] == '\r') return true;
    at += text.size();
  }
  return false;
}

// "ssh: Could not resolve hostname NAME: ..." names NAME.
std::optional<std::string> unresolved_name(std::string_view lower) {
  constexpr std::string_view kUnresolved = "could not resolve hostname ";
  const auto at = lower.find(kUnresolved);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = lower.substr(at + kUnresolved.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(0, colon));
}

// The user@host a password prompt names: "alice@h's password:" or keyboard-interactive's
// "(alice@h) Password:"; empty when it names none.
std::string prompt_names(std::string_view line) {
  if (!line.empty() && line.front() == '(') {
    const auto close = line.find(") ");
    if (close != std::string_view::npos) return std::string(line.substr(1, close - 1));
  }
  constexpr std::string_view kOwn = "'s password:";
  if (!ends_with(line, kOwn)) return {};
  std::string_view who = line.substr(0, line.size() - kOwn.size());
  if (const auto sp = who.find_last_of(" \t"); sp != std::string_view::npos) {
    who = who.substr(sp + 1);
  }
  return std::string(who);
}

// The FILE of "Enter passphrase for key 'FILE':", when the line is that prompt.
std::optional<std::string> passphrase_prompt_file(std::string_view line) {
  constexpr std::string_view kAsk = "enter passphrase for key '";
  const auto at = line.find(kAsk);
  if (at == std::string_view::npos || !ends_with(line, "':")) return std::nullopt;
  const auto file = line.substr(at + kAsk.size());
  return std::string(file.substr(0, file.size() - 2));
}

// ssh prints at most 100 bytes of a key's path in its prompt.
bool same_key_path(std::string_view asked, std::string_view ours) {
  constexpr std::size_t kPromptPathBytes = 100;
  if (asked == ours) return true;
  return asked.size() == kPromptPathBytes && ours.starts_with(asked);
}

// How a jump is named on ssh's -J list: its alias, or user@host:port (an IPv6 address in
// brackets).
std::string jump_spec(const JumpHop& hop) {
  if (hop.authMethod == AuthMethod::Config || !hop.alias.empty()) {
    return hop.alias.empty() ? hop.host : hop.alias;
  }
  const bool v6 = contains(hop.host, ":");
  return hop.username + "@" + (v6 ? "[" + hop.host + "]" : hop.host) + ":" +
         std::to_string(hop.port);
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
        rules_(info, clock_()) {}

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
    if (v.refused) return AppResult<void>(fail(std::move(*v.refused)));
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
  std::vector<std::string> args = {"-tt", "-o", "ConnectTimeout=" + std::to_string(10), "-o",
                                   "ServerAliveInterval=10", "-o", "ServerAliveCountMax=3",
                                   // Keys are accepted on the page before the connect; ssh must
                                   // never record one by itself.
                                   "-o", "StrictHostKeyChecking=yes"};
  auto option = [&](std::string o) {
    args.emplace_back("-o");
    args.push_back(std::move(o));
  };
  // An alias decides its own port, user and identities.
  if (info.authMethod != AuthMethod::Config) {
    args.emplace_back("-p");
    args.push_back(std::to_string(info.port));
  }
  switch (info.authMethod) {
    case AuthMethod::Password:
      option("PreferredAuthentications=password,keyboard-interactive");
      option("PubkeyAuthentication=no");
      option("NumberOfPasswordPrompts=1");
      break;
    case AuthMethod::Key:
      args.emplace_back("-i");
      args.push_back(info.keyPath);
      option("IdentitiesOnly=yes");
      option("PreferredAuthentications=publickey");
      // A second ask of the passphrase is how a wrong one shows.
      option("NumberOfPasswordPrompts=2");
      break;
    case AuthMethod::Agent:
      option("PreferredAuthentications=publickey");
      break;
    case AuthMethod::Config:
      break;
  }
  if (!info.jumps.empty()) {
    std::string list;
    for (const auto& hop : info.jumps) {
      if (!list.empty()) list += ",";
      list += jump_spec(hop);
    }
    args.emplace_back("-J");
    args.push_back(std::move(list));
  }
  args.push_back(info.authMethod == AuthMethod::Config ? info.host
                                                       : info.username + "@" + info.host);
  return args;
}

std::optional<std::string> unsafe_destination(const ConnectionInfo& info) {
  auto bad_char = [](std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return u <= 0x20 || u == 0x7F;
    });
  };
  auto bad_user = [&](std::string_view u) { return u.empty() || u.front() == '-' || bad_char(u); };
  auto bad_host = [&](std::string_view h) {
    return h.empty() || h.front() == '-' || bad_char(h) || contains(h, "@");
  };
  const std::string name = kSshProgram;
  if (info.authMethod == AuthMethod::Config) {
    if (bad_host(info.host)) return "invalid host for " + name;
  } else {
    if (bad_user(info.username)) return "invalid user name for " + name;
    if (bad_host(info.host)) return "invalid host for " + name;
  }
  // A path is its own argument: blanks are fine, line breaks and a leading "-" are not.
  auto bad_path = [](std::string_view p) {
    return p.empty() || p.front() == '-' || std::any_of(p.begin(), p.end(), [](char c) {
             const auto u = static_cast<unsigned char>(c);
             return u < 0x20 || u == 0x7F;
           });
  };
  if (info.authMethod == AuthMethod::Key && bad_path(info.keyPath)) {
    return "invalid key file for " + name;
  }
  // A "," would split one hop of -J into two.
  for (const auto& hop : info.jumps) {
    const bool alias = hop.authMethod == AuthMethod::Config || !hop.alias.empty();
    const std::string& host = alias && !hop.alias.empty() ? hop.alias : hop.host;
    if (bad_host(host) || contains(host, ",") || contains(host, "/")) {
      return "invalid jump host for " + name;
    }
    if (!alias && (bad_user(hop.username) || contains(hop.username, ","))) {
      return "invalid jump user name for " + name;
    }
  }
  return std::nullopt;
}

LoginRules::LoginRules(const ConnectionInfo& info, Clock::time_point start) : start_(start) {
  auto login_of = [](std::string user, std::string host, std::string alias, AuthMethod method,
                     std::string password, std::string key, std::string passphrase) {
    Login l;
    if (method != AuthMethod::Config) l.who = ascii_lower(user + "@" + host);
    l.alias = std::move(alias);
    l.method = method;
    l.password = std::move(password);
    l.key = ascii_lower(key);
    l.passphrase = std::move(passphrase);
    return l;
  };
  for (const auto& hop : info.jumps) {
    const bool alias = hop.authMethod == AuthMethod::Config || !hop.alias.empty();
    logins_.push_back(login_of(
        hop.username, hop.host, alias ? (hop.alias.empty() ? hop.host : hop.alias) : "",
        alias ? AuthMethod::Config : hop.authMethod, hop.password, hop.keyPath, hop.passphrase));
  }
  logins_.push_back(login_of(info.username, info.host,
                             info.authMethod == AuthMethod::Config ? info.host : "",
                             info.authMethod, info.password, info.keyPath, info.passphrase));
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

bool LoginRules::answer_prompt(LoginStep& v, std::string_view line) {
  // With no jump there is one login, whatever name ssh gives it (a canonicalised host).
  const bool alone = logins_.size() == 1;
  auto pick = [&](auto fits, auto sent, std::string_view named) -> std::pair<Login*, bool> {
    bool again = false;
    for (auto& l : logins_) {
      if (!fits(l)) continue;
      if (!named.empty() && !alone && l.who != named) continue;
      if (sent(l)) {
        again = true;
        continue;
      }
      return {&l, false};
    }
    return {nullptr, again};
  };
  if (auto file = passphrase_prompt_file(line)) {
    auto [l, again] = pick(
        [&](const Login& x) {
          return x.method == AuthMethod::Key && (alone || same_key_path(*file, x.key));
        },
        [](const Login& x) { return x.passphrase_sent; }, {});
    if (again && !l) {
      v.refused = key_passphrase_wrong();
      return true;
    }
    // No passphrase kept: the user types it.
    if (!l || l->passphrase.empty()) return false;
    l->passphrase_sent = true;
    secret_sent_ = true;
    answer(v, l->passphrase + "\r", "passphrase prompt detected; passphrase sent");
    return true;
  }
  if (!is_password_prompt(line)) return false;
  auto [l, again] =
      pick([](const Login& x) { return x.method == AuthMethod::Password || !x.password.empty(); },
           [](const Login& x) { return x.password_sent; }, prompt_names(line));
  if (again && !l) {
    v.refused = auth_failed();
    return true;
  }
  if (!l) return false;
  l->password_sent = true;
  secret_sent_ = true;
  answer(v, l->password + "\r", "password prompt detected; password sent");
  return true;
}

std::optional<AppError> LoginRules::refusal(std::string_view lower) const {
  if (contains(lower, "remote host identification has changed")) return host_key_changed();
  if (has_line(lower, "host key verification failed")) return host_key_refused();
  if (auto name = unresolved_name(lower)) {
    for (const auto& l : logins_) {
      if (!l.alias.empty() && ascii_lower(l.alias) == *name) return alias_unknown(l.alias);
    }
  }
  if (auto f = final_refusal(lower)) {
    const Login* by = &logins_.back();
    for (const auto& l : logins_) {
      if (!f->who.empty() && l.who == f->who) {
        by = &l;
        break;
      }
    }
    const bool offers_password =
        contains(f->methods, "password") || contains(f->methods, "keyboard-interactive");
    switch (by->method) {
      case AuthMethod::Password:
        return offers_password ? auth_failed() : password_not_accepted();
      case AuthMethod::Key:
      case AuthMethod::Agent:
        return auth_key_refused();
      case AuthMethod::Config:
        return offers_password ? auth_failed() : auth_key_refused();
    }
  }
  // Before a secret was typed, a server's banner may say anything ("permission denied to
  // unauthorised users"), so only ssh's own lines count; after it, any refusal phrase does.
  if (secret_sent_ && holds_refusal(lower)) return auth_failed();
  return std::nullopt;
}

LoginStep LoginRules::with_mode(platform::PtyMode mode, std::string_view chunk) {
  LoginStep v;
  if (!mode.canonical) {
    // The session has started: from here on every byte is the remote side's.
    finish(v);
    return v;
  }
  const std::string_view line = prompt_line(tail_);
  if (may_answer() && !mode.echo && !typed_since_output_ && answer_prompt(v, line)) return v;
  if (!chunk.empty()) v.refused = refusal(ascii_lower(chunk));
  return v;
}

LoginStep LoginRules::by_text(std::string_view chunk, Clock::time_point now) {
  LoginStep v;
  const std::string lower = ascii_lower(chunk);
  const std::string_view line = prompt_line(tail_);
  if (answer_prompt(v, line)) return v;
  if ((v.refused = refusal(lower))) return v;
  // The echo of the line end after the secret is white space only: not yet the shell.
  if ((secret_sent_ && !contains(lower, kPasswordPrompt) && !only_blank(chunk)) ||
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
  // ssh would go on to other methods and end with a refusal that blames the key; a missing
  // agent is said as such, before anything runs.
  const bool uses_agent = info.authMethod == AuthMethod::Agent ||
                          std::any_of(info.jumps.begin(), info.jumps.end(), [](const JumpHop& h) {
                            return h.authMethod == AuthMethod::Agent;
                          });
  if (!launch.refuse && uses_agent) {
    if (auto agent = find_agent({}); !agent) launch.refuse = agent.error();
  }
  return TerminalSession(ctx.events, ctx.gate, ctx.sessionId, ctx.channel, launch, policy).run();
}

}  // namespace quon
