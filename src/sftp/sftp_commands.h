#pragma once
// The four remote-file commands, and the cancel of a running transfer. The four run on the worker
// pool and name a terminal by session id; `lookup` copies that terminal's ConnectionInfo out of
// the session registry.
#include <memory>

#include "commands/cancel.h"
#include "commands/dispatcher.h"
#include "events/events.h"
#include "sftp/sftp_pool.h"

namespace quon {

// Uploads and downloads run under a token of `transfers`, by transfer id, so they can be stopped:
// one by "ssh_cancel_transfer" ({"found": whether it was running}), all of them when the
// application ends.
void register_sftp_commands(CommandTable& table, std::shared_ptr<SftpPool> pool,
                            std::shared_ptr<EventSink> events, ConnectionLookup lookup,
                            std::shared_ptr<CancelSet> transfers = {});

}  // namespace quon
