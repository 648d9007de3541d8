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

// A libssh2 error at a named stage ("download_open", "list_remote_dir_read", ...) as a Coded error.
AppError classify_ssh_error(const std::string& stage, const Libssh2Error& err);

}  // namespace quon
