#pragma once
// The remote terminal: the system ssh client in a pty, whose password and host-key prompts the
// client answers itself while the login is in progress.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/app_error.h"
#include "events/events.h"
#include "ssh/connection_info.h"
#include "ssh/terminal_engine.h"

namespace quon {

// The client's program name, found in PATH.
inline constexpr const char* kSshProgram = "ssh";

// The ssh client's arguments for a server; the password is never among them.
std::vector<std::string> ssh_arguments(const ConnectionInfo& info);

// Why a user name or host cannot go on the client's command line: a leading "-" would be read
// as an option (an outside text choosing what the client runs), "@" in a host or white space
// would name another destination than the one shown.
std::optional<std::string> unsafe_destination(const ConnectionInfo& info);

// What the client does with one chunk of the ssh client's output.
struct ChunkVerdict {
  std::optional<std::string> answer;  // bytes to type into the terminal
  std::vector<std::string> debug;     // "ssh.run" debug messages
  bool connected = false;             // report "connected" now
  bool refused = false;               // the login was refused: end with AUTH_FAILED
};

// The prompt-answering rules. The login is in progress from the start until the first chunk
// after the password was typed that holds more than white space and none of the refusal,
// password or host-key phrases. Only while it is in progress are prompts answered and refusals
// acted on: after that every chunk is the user's own shell talking, and the client must never
// type into it or end it because of what it prints.
class LoginRules {
 public:
  explicit LoginRules(std::string password) : password_(std::move(password)) {}
  ChunkVerdict on_chunk(std::string_view chunk);
  bool logged_in() const { return logged_in_; }
  bool password_sent() const { return password_sent_; }

 private:
  std::string password_;
  bool password_sent_ = false;
  bool logged_in_ = false;
  bool connected_ = false;
};

// Runs one remote terminal on the calling (session) thread until the client exits, the login
// is refused or the session is closed.
AppResult<void> run_session(EventSink& sink, const std::string& sessionId,
                            const ConnectionInfo& info, TerminalChannel& channel);

}  // namespace quon
