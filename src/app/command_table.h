#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "commands/dispatcher.h"
#include "events/events.h"
#include "host_files/dialogs.h"

namespace quon {

// What the command bodies may hold on to: the shared state and the application handle.
struct AppContext {
  std::shared_ptr<AppState> state;
  std::shared_ptr<EventSink> events;
  std::string data_folder;
  // The native dialogs of the shell in use; null means none can be shown.
  std::shared_ptr<Dialogs> dialogs = nullptr;
};

// Assembles AppState's parts from the data folder (start-up steps 3 and 4); the failure is the
// fatal start-up message.
Result<std::shared_ptr<AppState>, std::string> init_app_state(
    const std::string& data_folder, std::optional<std::string> startup_folder);

// The window closed or a signal came: stops every transfer at its next chunk, ends every terminal
// session and its child process, and waits for the session threads, at most until `deadline`.
// True when everything has ended.
bool shutdown_app_state(AppState& state, std::chrono::steady_clock::time_point deadline);

// Every command whose behaviour is built. Names not in the table answer as unknown commands.
CommandTable build_command_table(const AppContext& ctx);

}  // namespace quon
