#pragma once
// Connection failures as a stable upper-case code and the Chinese message the user sees.
#include <string>
#include <utility>

#include "events/app_error.h"

namespace quon {

struct FailureCode {
  std::string code;
  std::string message;
};

// A libssh2 failure as the library reported it.
struct Libssh2Error {
  enum class Class { Session, Sftp };
  Class cls = Class::Session;
  int number = 0;
  std::string text;
};

inline constexpr int kLibssh2ErrorTimeout = -9;
inline constexpr int kLibssh2ErrorPasswordExpired = -15;
inline constexpr int kLibssh2ErrorAuthenticationFailed = -18;

// The code and message of the error that ended a remote terminal session. Never fails.
FailureCode classify_session_failure(const AppError& e);

// How ssh itself ended a terminal's login; none of these is worth another attempt.
AppError auth_failed();            // a password refused
AppError password_not_accepted();  // a password server whose host offers no password method
AppError auth_key_refused();       // no key (file or agent) was accepted
AppError key_passphrase_wrong();
AppError host_key_refused();  // not in known_hosts, and strict checking refuses to ask
AppError host_key_changed();

// A libssh2 error at a named stage ("download_open", "list_remote_dir_read", ...) as a Coded error.
AppError classify_ssh_error(const std::string& stage, const Libssh2Error& err);

}  // namespace quon
