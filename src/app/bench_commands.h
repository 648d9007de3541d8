#pragma once
// Commands that exist only in benchmark builds: they let the page measure the event path and the
// call round trip in each shell. Never part of a release.
#include <memory>

#include "commands/dispatcher.h"
#include "events/events.h"

namespace quon {
void register_bench_commands(CommandTable& table, std::shared_ptr<EventSink> events);
}
