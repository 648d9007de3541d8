#pragma once
// Local shell terminals by session id, and the four local_terminal_* commands that reach them:
// the one terminal registry, with the local side's shell and banner.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "events/app_error.h"
#include "events/events.h"
#include "sys/pty.h"
#include "terminal/terminal_registry.h"

namespace quon {

// The lines printed before the shell's first prompt (the second-to-top one in green).
std::string local_welcome_text();

// The user's shell: $SHELL, else /bin/bash, else /bin/sh; powershell.exe on Windows.
std::string local_shell_path();

// How the local shell is started for a working folder. On POSIX the folder only ever travels as
// an argument or as the start folder, never inside script text; on Windows PowerShell's start-up
// script names it in a single-quoted literal (powershell_literal).
platform::CommandSpec local_shell_command(const std::optional<std::string>& workingDir);

#ifdef _WIN32
// `text` as a PowerShell single-quoted string literal. PowerShell ends such a literal at any of
// five quote characters (the ASCII one and the typographic ones), so every one is doubled.
std::string powershell_literal(std::string_view text);

// PowerShell's start-up script: UTF-8 output, the working folder's lines, the welcome text.
std::string powershell_startup_script(const std::optional<std::string>& workingDir);
#endif

class LocalTerminalMap : public TerminalRegistry {
 public:
  LocalTerminalMap();
  // UI thread. Registers the session, starts its thread and returns its id at once. The
  // session belongs to `page` (empty: to no page), and is closed when that page is gone.
  AppResult<std::string> open(std::shared_ptr<EventSink> sink,
                              std::optional<std::string> workingDir, const std::string& page = {});
};

void register_local_terminal_commands(CommandTable& table,
                                      std::shared_ptr<LocalTerminalMap> terminals,
                                      std::shared_ptr<EventSink> events);

}  // namespace quon
