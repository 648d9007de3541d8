#pragma once
#include <memory>
#include <string>

#include "commands/dispatcher.h"
#include "host_files/dialogs.h"

namespace quon {

// pick_upload_files, pick_download_target_dir, pick_backup_save_path, pick_key_file,
// save_backup_file and expand_upload_sources. They run on the UI thread, take no shared state,
// and answer failures with plain texts. Null `dialogs` means no dialog can be shown.
void register_host_file_commands(CommandTable& table, std::shared_ptr<Dialogs> dialogs,
                                 const std::string& data_folder);

// The filter of the backup save dialog.
FileFilter backup_file_filter();

}  // namespace quon
