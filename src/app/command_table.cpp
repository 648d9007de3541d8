#include "app/command_table.h"

#include "app/intent_commands.h"
#ifdef QUON_BENCH_COMMANDS
#include "app/bench_commands.h"
#endif
#include "host_files/host_file_commands.h"
#include "sftp/sftp_commands.h"
#include "sftp/sftp_pool.h"
#include "store/store_commands.h"

namespace quon {

Result<std::shared_ptr<AppState>, std::string> init_app_state(
    const std::string& data_folder, std::optional<std::string> startup_folder) {
  auto state = std::make_shared<AppState>();
  auto store = ServerStore::open(data_folder);
  if (!store.ok()) return fail("store init failed: " + store.error().display());
  state->store = std::move(store.value());
  state->intent = std::make_shared<StartupIntent>(std::move(startup_folder));
  state->sftp_pool = std::make_shared<SftpPool>();
  return state;
}

void shutdown_app_state(AppState& state) {
  (void)state;  // each part that owns children or threads ends them here
}

CommandTable build_command_table(const AppContext& ctx) {
  CommandTable t;
  register_intent_commands(t, ctx.state->intent);
  register_store_commands(t, ctx.state->store);
  register_host_file_commands(t, ctx.dialogs, ctx.data_folder);
  // wired to SessionRegistry::connection_info when the terminals land
  ConnectionLookup no_terminals = [](const std::string&) -> std::optional<ConnectionInfo> {
    return std::nullopt;
  };
  register_sftp_commands(t, ctx.state->sftp_pool, ctx.events, no_terminals);
#ifdef QUON_BENCH_COMMANDS
  register_bench_commands(t, ctx.events);
#endif
  return t;
}

}  // namespace quon
