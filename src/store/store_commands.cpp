/*
 * Binds four server commands to one ServerStore and turns each result into a command outcome. Edit
 * and delete parse the id text into bytes first, so a malformed id fails with the parser's detail
 * and never reaches the store.
 */
#include "store/store_commands.h"

namespace quon {

// Each handler captures its own copy of the shared pointer, so the store lives at least as long as
// the handlers do.
void register_store_commands(CommandTable& table, std::shared_ptr<ServerStore> store) {
  const ArgSpec input{"input", ArgType::Object, check_upsert_input};

  table.add({"get_server_list", {}, RunsOn::UiThread, [store](const Args&) {
               return answer(store->list());
             }});

  table.add({"add_server", {input}, RunsOn::UiThread, [store](const Args& args) {
               return answer(store->add(upsert_input_from_json(args.object("input"))));
             }});

  table.add({"edit_server", {input}, RunsOn::UiThread, [store](const Args& args) -> CommandOutcome {
               const UpsertServerInput in = upsert_input_from_json(args.object("input"));
               // The input type is shared with add_server, which needs no id, so its presence is
               // checked here before it is dereferenced.
               if (!in.id) return fail(std::string("missing id"));
               auto id = store::parse_uuid(*in.id);
               if (!id.ok()) return fail(std::move(id.error()));
               return answer(store->edit(id.value(), in));
             }});

  table.add({"delete_server",
             {{"id", ArgType::Text}},
             RunsOn::UiThread,
             [store](const Args& args) -> CommandOutcome {
               auto id = store::parse_uuid(args.text("id"));
               if (!id.ok()) return fail(std::move(id.error()));
               return answer(store->remove(id.value()));
             }});
}

}  // namespace quon
