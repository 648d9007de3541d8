#include "app/command_table.h"

#include "app/intent_commands.h"

#include "commands/cancel.h"

#ifdef QUON_BENCH_COMMANDS
#include "app/bench_commands.h"
#endif
#include "host_files/host_file_commands.h"
#include "local_terminal/local_terminal.h"
#include "sftp/sftp_commands.h"
#include "sftp/sftp_pool.h"
#include "ssh/login_commands.h"
#include "ssh/session_registry.h"
#include "store/page_key.h"
#include "store/store_commands.h"
#include "sys/local_files.h"

namespace quon {

Result<std::shared_ptr<AppState>, std::string> init_app_state(
    const std::string& data_folder, std::optional<std::string> startup_folder) {
  auto state = std::make_shared<AppState>();
  // The folder is UTF-8 text; Windows would read a narrow path in the ANSI code page.
  auto store = ServerStore::open(fs_path(data_folder));
  if (!store.ok()) return fail("store init failed: " + store.error().display());
  state->store = std::move(store.value());
  state->intent = std::make_shared<StartupIntent>(std::move(startup_folder));
  state->sessions = std::make_shared<SessionRegistry>();
  state->sftp_pool = std::make_shared<SftpPool>();
  state->local_terminals = std::make_shared<LocalTerminalMap>();
  state->transfers = std::make_shared<CancelSet>();
  return state;
}

bool shutdown_app_state(AppState& state, std::chrono::steady_clock::time_point deadline) {
  if (state.transfers) state.transfers->cancel_all();
  // Terminals of both kinds end side by side: each hangs its child up and waits for it.
  if (state.local_terminals) {
    for (const auto& id : state.local_terminals->ids()) (void)state.local_terminals->close(id);
  }
  bool all = true;
  if (state.sessions) all = state.sessions->close_all(deadline) && all;
  if (state.local_terminals) all = state.local_terminals->close_all(deadline) && all;
  return all;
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
    register_page_key_commands(
        t, std::make_shared<PageKeyFile>(fs_path(ctx.data_folder) / kPageKeyFileName));
  }
  // The host-key dialogs and the file side read and write the same known_hosts files.
  register_login_commands(t, s.sftp_pool ? s.sftp_pool->connect_options() : ConnectOptions{});
  // The file commands open their own connections with the terminal's server and password.
  if (s.sftp_pool && s.sessions) {
    register_sftp_commands(t, s.sftp_pool, ctx.events, s.sessions->lookup_function(), s.transfers);
  }
#ifdef QUON_BENCH_COMMANDS
  register_bench_commands(t, ctx.events);
#endif
  return t;
}

}  // namespace quon
