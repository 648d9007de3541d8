#pragma once
// Starts tests/faults/sftp_fault_server.py (AsyncSSH) on 127.0.0.1 for one test and stops it at
// the end. Skips are the caller's: start() says why it could not run.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quon::test {

class FaultServer {
 public:
  static constexpr const char* kUser = "fault";
  static constexpr const char* kPassword = "fault-pw";

  // `root` is the folder served as "/"; `faults` are the script's --fault names.
  static std::unique_ptr<FaultServer> start(const std::vector<std::string>& faults,
                                            const std::string& root, std::string* why_not);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::uint16_t port() const { return port_; }
  // What the server noted: password attempts (user only) and each injected fault.
  std::string log() const;

 private:
  FaultServer() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string log_path_;
};

}  // namespace quon::test
