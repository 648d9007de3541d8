#pragma once
// The OpenSSH client run as a helper, for what it alone knows: how it reads the user's config.
//
// Any thread; blocks its caller until the client has finished.
#include <string>
#include <vector>

#include "events/app_error.h"

namespace quon {

// The client's program name, found in PATH as the terminals find it.
#ifdef _WIN32
inline constexpr const char* kSshClient = "ssh.exe";
#else
inline constexpr const char* kSshClient = "ssh";
#endif

// Runs the client with `args` and no shell between, its input the null device and its error
// output dropped, and answers what it printed. Fails when it cannot start, prints more than a
// config could explain, runs longer than `timeout_ms` (it is then killed) or exits with a status
// other than 0; the text names which.
AppResult<std::string> run_ssh_client(const std::vector<std::string>& args, int timeout_ms);

}  // namespace quon
