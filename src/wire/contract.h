#pragma once
// The backend's half of the one contract between page and backend: the names of the commands the
// page may call, the events it hears and the kinds of binary frame it reads. The page declares the
// same in ui/api/contract.ts and ui/api/codec.ts; tests/unit/wire/contract_test.cpp holds the two
// halves and the command table the program builds to each other, so a command added on one side
// only fails there rather than at the first call.
//
// The modules below the wire register their commands under these names as plain strings (they
// cannot see this header); the test is what keeps them to it.
#include <array>
#include <cstdint>
#include <string_view>

#include "events/events.h"

namespace quon::contract {

inline constexpr std::array<std::string_view, 31> kCommands = {
    "get_server_list",
    "add_server",
    "edit_server",
    "delete_server",
    "ssh_connect",
    "ssh_send_cmd",
    "ssh_close",
    "ssh_resize",
    "local_terminal_open",
    "local_terminal_send",
    "local_terminal_close",
    "local_terminal_resize",
    "get_startup_intent",
    "consume_startup_intent",
    "pick_upload_files",
    "expand_upload_sources",
    "pick_backup_save_path",
    "save_backup_file",
    "pick_download_target_dir",
    "ssh_list_remote_dir",
    "ssh_ensure_remote_dir",
    "ssh_upload_file",
    "ssh_download_archive",
    "ssh_cancel_transfer",
    "page_storage_key",
    "pick_key_file",
    "check_login_method",
    "ssh_config_hosts",
    "ssh_host_key_probe",
    "ssh_host_key_accept",
    "ssh_host_key_forget",
};

// Only in a benchmark build (QUON_BENCH_COMMANDS): the page opened with "#bench" calls them.
inline constexpr std::array<std::string_view, 2> kBenchCommands = {"bench_emit_output",
                                                                   "bench_report"};

// From the desktop window only: native file drops with their local paths.
inline constexpr std::string_view kEventWindowFileDrop = "window-file-drop";

inline constexpr std::array<std::string_view, 6> kEvents = {
    kEventOutput,           kEventStatus, kEventUploadProgress,
    kEventDownloadProgress, kEventDebug,  kEventWindowFileDrop,
};

// Byte 0 of a binary output frame (browser mode): output alone, or output with its position.
inline constexpr std::uint8_t kOutputFrameKind = 1;
inline constexpr std::uint8_t kPlacedOutputFrameKind = 2;

}  // namespace quon::contract
