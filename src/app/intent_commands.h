/*
 * Adds the start-up folder commands, whose handlers co-own the intent.
 */
#pragma once
#include <memory>

#include "app/app_state.h"
#include "commands/dispatcher.h"

namespace quon {
void register_intent_commands(CommandTable& table, std::shared_ptr<StartupIntent> intent);
}
