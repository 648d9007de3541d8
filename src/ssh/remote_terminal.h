#pragma once
// The remote terminal: the system ssh client in a pty, whose password and host-key prompts the
// client answers itself while the login is in progress.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/app_error.h"
#include "events/events.h"
#include "ssh/connection_info.h"
#include "terminal/terminal_policy.h"
#include "terminal/terminal_session.h"

namespace quon {

// The client's program name, found in PATH, and the terminal it runs in; texts that name the
// client use the platform's own name.
#ifdef _WIN32
inline constexpr const char* kSshProgram = "ssh.exe";
inline constexpr const char* kTerminalBackend = "windows";
#else
inline constexpr const char* kSshProgram = "ssh";
inline constexpr const char* kTerminalBackend = "posix";
#endif

// The ssh client's arguments for a server, by its way to log in and its jump hosts; no secret is
// ever among them.
std::vector<std::string> ssh_arguments(const ConnectionInfo& info);

// Why a user name or host cannot go on the client's command line: a leading "-" would be read
// as an option (an outside text choosing what the client runs), "@" in a host or white space
// would name another destination than the one shown.
std::optional<std::string> unsafe_destination(const ConnectionInfo& info);

// What the client does at one moment of the login.
struct LoginStep {
  std::optional<std::string> answer;  // bytes to type into the terminal
  std::vector<std::string> debug;     // "ssh.run" debug messages
  bool connected = false;             // the login is over: report "connected" now
  std::optional<AppError> refused;    // ssh gave up on the login: end the run with this
};

// The prompt-answering rules. The client answers only while ssh itself is asking, which the
// terminal's mode tells (OpenSSH, checked against the real client): ssh reads a password or a
// key's passphrase in canonical mode with the echo off, and turns the terminal raw when the
// session starts, before any remote output. So:
// - a secret is typed only while ssh reads with the echo off, only when the prompt ends the
//   output so far, and never once the user has typed after it was shown;
// - each prompt gets the secret of the hop or server it names ("USER@HOST's password:", "Enter
//   passphrase for key 'FILE':"), once: the same prompt again means the secret was wrong, and the
//   run ends there rather than guessing;
// - a host-key question is never answered: the page accepts keys before the connect, and ssh
//   runs with strict checking, so a question left is the user's own to answer;
// - a refusal phrase ends the run only while the terminal is canonical;
// - the first time the terminal is seen raw the login is over for good: "connected" is reported
//   and nothing printed later is ever answered or acted on.
// Where the terminal has no modes (a platform without them), the text alone decides: the login
// is over at the first output after a secret with more than white space and none of the
// phrases, or kTextLoginLimit after the start, whichever comes first.
class LoginRules {
 public:
  using Clock = std::chrono::steady_clock;
  // Under the page's 15 s connect watchdog, so a login that asks nothing (a reused connection)
  // is reported connected before the page gives it up.
  static constexpr std::chrono::seconds kTextLoginLimit{12};

  LoginRules(const ConnectionInfo& info, Clock::time_point start);
  // One chunk of output; `mode` is the terminal's mode read after the chunk was taken.
  LoginStep on_output(std::string_view chunk, std::optional<platform::PtyMode> mode,
                      Clock::time_point now);
  // A turn without output: the terminal may have gone raw, or the time limit may have passed.
  LoginStep on_idle(std::optional<platform::PtyMode> mode, Clock::time_point now);
  // The user typed something into the terminal.
  void on_typed() { typed_since_output_ = true; }

  bool over() const { return over_; }
  bool password_sent() const { return secret_sent_; }

  // One hop of the route, or the server itself (the last one), as its prompts name it.
  struct Login {
    std::string who;    // "user@host", ASCII lower-cased; empty for a config alias
    std::string alias;  // lower-cased; a config alias's name
    AuthMethod method = AuthMethod::Password;
    std::string password;
    std::string key;  // the key file's path, lower-cased as the prompts are compared
    std::string passphrase;
    bool password_sent = false;
    bool passphrase_sent = false;
  };

 private:
  LoginStep with_mode(platform::PtyMode mode, std::string_view chunk);
  LoginStep by_text(std::string_view chunk, Clock::time_point now);
  // Types the secret the prompt line asks for, or ends the run when it was asked for again.
  bool answer_prompt(LoginStep& v, std::string_view line);
  std::optional<AppError> refusal(std::string_view lower) const;
  bool may_answer() const { return answered_at_ != outputs_; }
  void answer(LoginStep& v, std::string bytes, std::string message);
  void finish(LoginStep& v);

  std::vector<Login> logins_;  // outermost hop first, the server last
  Clock::time_point start_;
  std::string tail_;           // the end of the login's output, ASCII lower-cased
  std::uint64_t outputs_ = 0;  // chunks seen
  std::uint64_t answered_at_ = ~std::uint64_t{0};  // `outputs_` when a prompt was last answered
  bool typed_since_output_ = false;
  bool secret_sent_ = false;
  bool over_ = false;
};

// The remote terminal's policy for the engine; `clock` is for tests (empty: the steady clock).
std::unique_ptr<TerminalPolicy> make_remote_policy(
    EventSink& sink, const std::string& sessionId, const ConnectionInfo& info,
    std::function<LoginRules::Clock::time_point()> clock = {});

// Runs one remote terminal on the calling (session) thread until the client exits, the login
// is refused or the session is closed.
AppResult<void> run_session(const TerminalContext& ctx, const ConnectionInfo& info);

}  // namespace quon
