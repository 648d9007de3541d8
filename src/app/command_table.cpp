#include "app/command_table.h"

#include <chrono>
#include <thread>
#include "app/intent_commands.h"

#ifdef QUON_BENCH_COMMANDS
#include "app/bench_commands.h"
#endif
#include "host_files/host_file_commands.h"
#include "local_terminal/local_terminal.h"
#include "sftp/sftp_commands.h"
#include "sftp/sftp_pool.h"
#include "ssh/session_registry.h"
#include "store/page_key.h"
#include "store/store_commands.h"

namespace quon {

Result<std::shared_ptr<AppState>, std::string> init_app_state(
    const std::string& data_folder, std::optional<std::string> startup_folder) {
  auto state = std::make_shared<AppState>();
  auto store = ServerStore::open(data_folder);
  if (!store.ok()) return fail("store init failed: " + store.error().display());
  state->store = std::move(store.value());
  state->intent = std::make_shared<StartupIntent>(std::move(startup_folder));
  state->sessions = std::make_shared<SessionRegistry>();
  state->sftp_pool = std::make_shared<SftpPool>();
  state->local_terminals = std::make_shared<LocalTerminalMap>();
  return state;
}

void shutdown_app_state(AppState& state) {
  // Session threads are detached and own their children: ask each to close, then give them a
  // moment to hang their children up and leave the maps (they do within a second).
  if (state.sessions) {
    for (const auto& id : state.sessions->ids()) (void)state.sessions->close(id);
  }
  if (state.local_terminals) {
    for (const auto& id : state.local_terminals->ids()) (void)state.local_terminals->close(id);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < until &&
         ((state.sessions && state.sessions->size() > 0) ||
          (state.local_terminals && state.local_terminals->size() > 0))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

CommandTable build_command_table(const AppContext& ctx) {
  CommandTable t;
  // A part that was not assembled (tests build only what they need) has no commands.
  const AppState& s = *ctx.state;
  if (s.intent) register_intent_commands(t, s.intent);
  if (s.store) register_store_commands(t, s.store);
  if (s.sessions) register_ssh_terminal_commands(t, s.sessions, ctx.events);
  if (s.local_terminals) register_local_terminal_commands(t, s.local_terminals, ctx.events);
  register_host_file_commands(t, ctx.dialogs, ctx.data_folder);
  if (!ctx.data_folder.empty()) {
    register_page_key_commands(t, std::make_shared<PageKeyFile>(
                                      std::filesystem::path(ctx.data_folder) / kPageKeyFileName));
  }
  // The file commands open their own connections with the terminal's server and password.
  if (s.sftp_pool && s.sessions) {
    register_sftp_commands(t, s.sftp_pool, ctx.events, s.sessions->lookup_function());
  }
#ifdef QUON_BENCH_COMMANDS
  register_bench_commands(t, ctx.events);
#endif
  return t;
}

}  // namespace quon
