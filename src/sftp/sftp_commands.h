#pragma once
// The four remote-file commands. They run on the worker pool and name a terminal by session id;
// `lookup` copies that terminal's ConnectionInfo out of the session registry.
#include <memory>

#include "commands/dispatcher.h"
#include "events/events.h"
#include "sftp/sftp_pool.h"

namespace quon {

void register_sftp_commands(CommandTable& table, std::shared_ptr<SftpPool> pool,
                            std::shared_ptr<EventSink> events, ConnectionLookup lookup);

}  // namespace quon
