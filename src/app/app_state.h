#pragma once
// The backend's one shared state. Each part has its own lock and is shared by reference so that a
// worker can keep it alive after the command that started it has answered.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quon {

class ServerStore;       // src/store
class SessionRegistry;   // src/ssh: remote terminals
class SftpPool;          // src/sftp: parked SSH sessions
class LocalTerminalMap;  // src/local_terminal
class CancelSet;         // src/commands: the transfers running now

class StartupIntent {
 public:
  explicit StartupIntent(std::optional<std::string> localDir) : localDir_(std::move(localDir)) {}
  std::optional<std::string> get() const {
    std::lock_guard lk(mu_);
    return localDir_;
  }
  std::optional<std::string> consume() {
    std::lock_guard lk(mu_);
    return std::exchange(localDir_, std::nullopt);
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> localDir_;
};

struct AppState {
  std::shared_ptr<ServerStore> store;
  std::shared_ptr<SessionRegistry> sessions;
  std::shared_ptr<SftpPool> sftp_pool;
  std::shared_ptr<LocalTerminalMap> local_terminals;
  std::shared_ptr<StartupIntent> intent;
  std::shared_ptr<CancelSet> transfers;
};

}  // namespace quon
