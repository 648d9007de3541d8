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

// The ssh client's arguments for a server; the password is never among them.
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
  bool refused = false;               // the login was refused: end with AUTH_FAILED
};

// The prompt-answering rules. The client answers only while ssh itself is asking, which the
// terminal's mode tells (OpenSSH, checked against the real client): ssh reads a password in
// canonical mode with the echo off, asks the host-key question in canonical mode with the echo
// on, and turns the terminal raw when the session starts, before any remote output. So:
// - the password is typed once at most, only while ssh reads with the echo off, only when the
//   prompt ends the output so far, and never once the user has typed after it was shown;
// - "yes" is typed only while the terminal is canonical and the question ends the output;
// - a refusal phrase ends the run only while the terminal is canonical;
// - the first time the terminal is seen raw the login is over for good: "connected" is reported
//   and nothing printed later is ever answered or acted on.
// Where the terminal has no modes (a platform without them), the text alone decides: the login
// is over at the first output after the password with more than white space and none of the
// phrases, or kTextLoginLimit after the start, whichever comes first.
class LoginRules {
 public:
  using Clock = std::chrono::steady_clock;
  // Under the page's 15 s connect watchdog, so a login that asks nothing (a reused connection)
  // is reported connected before the page gives it up.
  static constexpr std::chrono::seconds kTextLoginLimit{12};

  LoginRules(std::string password, Clock::time_point start)
      : password_(std::move(password)), start_(start) {}
  // One chunk of output; `mode` is the terminal's mode read after the chunk was taken.
  LoginStep on_output(std::string_view chunk, std::optional<platform::PtyMode> mode,
                      Clock::time_point now);
  // A turn without output: the terminal may have gone raw, or the time limit may have passed.
  LoginStep on_idle(std::optional<platform::PtyMode> mode, Clock::time_point now);
  // The user typed something into the terminal.
  void on_typed() { typed_since_output_ = true; }

  bool over() const { return over_; }
  bool password_sent() const { return password_sent_; }

 private:
  LoginStep with_mode(platform::PtyMode mode, std::string_view chunk);
  LoginStep by_text(std::string_view chunk, Clock::time_point now);
  bool may_answer() const { return answered_at_ != outputs_; }
  void answer(LoginStep& v, std::string bytes, std::string message);
  void finish(LoginStep& v);

  std::string password_;
  Clock::time_point start_;
  std::string tail_;           // the end of the login's output, ASCII lower-cased
  std::uint64_t outputs_ = 0;  // chunks seen
  std::uint64_t answered_at_ = ~std::uint64_t{0};  // `outputs_` when a prompt was last answered
  bool typed_since_output_ = false;
  bool password_sent_ = false;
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
