#include "app/command_table.h"

#include "app/intent_commands.h"
#include "host_files/host_file_commands.h"

namespace quon {

Result<std::shared_ptr<AppState>, std::string> init_app_state(
    const std::string& data_folder, std::optional<std::string> startup_folder) {
  (void)data_folder;
  auto state = std::make_shared<AppState>();
  state->intent = std::make_shared<StartupIntent>(std::move(startup_folder));
  return state;
}

CommandTable build_command_table(const AppContext& ctx) {
  CommandTable t;
  register_intent_commands(t, ctx.state->intent);
  register_host_file_commands(t, ctx.dialogs, ctx.data_folder);
  return t;
}

}  // namespace quon
