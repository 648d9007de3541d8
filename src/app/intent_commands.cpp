/*
 * Two commands hand the page the start-up folder, sharing one StartupIntent and one answer shape.
 */
#include "app/intent_commands.h"

namespace quon {
namespace {
// localDir is present even without a folder, as null.
Json intent_json(const std::optional<std::string>& dir) {
  Json o = Json::object();
  o["localDir"] = dir ? Json(*dir) : Json(nullptr);
  return o;
}
}  // namespace

void register_intent_commands(CommandTable& table, std::shared_ptr<StartupIntent> intent) {
  table.add({"get_startup_intent", {}, RunsOn::UiThread, [intent](const Args&) -> CommandOutcome {
               return intent_json(intent->get());
             }});
  // Takes the folder: later calls of either command answer null.
  table.add(
      {"consume_startup_intent", {}, RunsOn::UiThread, [intent](const Args&) -> CommandOutcome {
         return intent_json(intent->consume());
       }});
}

}  // namespace quon
