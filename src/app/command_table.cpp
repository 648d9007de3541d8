#include "app/command_table.h"

#include "app/intent_commands.h"
#include "local_terminal/local_terminal.h"
#include "ssh/session_registry.h"

namespace quon {

Result<std::shared_ptr<AppState>, std::string> init_app_state(
    const std::string& data_folder, std::optional<std::string> startup_folder) {
  (void)data_folder;
  auto state = std::make_shared<AppState>();
  state->intent = std::make_shared<StartupIntent>(std::move(startup_folder));
  state->sessions = std::make_shared<SessionRegistry>();
  state->local_terminals = std::make_shared<LocalTerminalMap>();
  return state;
}

CommandTable build_command_table(const AppContext& ctx) {
  CommandTable t;
  register_intent_commands(t, ctx.state->intent);
  register_ssh_terminal_commands(t, ctx.state->sessions, ctx.events);
  register_local_terminal_commands(t, ctx.state->local_terminals, ctx.events);
  return t;
}

}  // namespace quon
