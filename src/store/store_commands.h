#pragma once
#include <memory>

#include "commands/dispatcher.h"
#include "store/server_store.h"

namespace quon {
// get_server_list, add_server, edit_server, delete_server; all on the UI thread.
void register_store_commands(CommandTable& table, std::shared_ptr<ServerStore> store);
}  // namespace quon
