#include "app/command_table.h"

#include "app/intent_commands.h"
#include "sftp/sftp_commands.h"
#include "sftp/sftp_pool.h"

namespace quon {

Result<std::shared_ptr<AppState>, std::string> init_app_state(
    const std::string& data_folder, std::optional<std::string> startup_folder) {
  (void)data_folder;
  auto state = std::make_shared<AppState>();
  state->intent = std::make_shared<StartupIntent>(std::move(startup_folder));
  state->sftp_pool = std::make_shared<SftpPool>();
  return state;
}

CommandTable build_command_table(const AppContext& ctx) {
  CommandTable t;
  register_intent_commands(t, ctx.state->intent);
  // wired to SessionRegistry::connection_info when the terminals land
  ConnectionLookup no_terminals = [](const std::string&) -> std::optional<ConnectionInfo> {
    return std::nullopt;
  };
  register_sftp_commands(t, ctx.state->sftp_pool, ctx.events, no_terminals);
  return t;
}

}  // namespace quon
