/*
 * Turns page commands into calls on the native dialogs and the local file helpers, and turns their
 * results into JSON. Registration settles the dialogs, the download folder and the pickers' thread
 * once, and the picker handlers capture the shared dialogs pointer, which keeps the dialogs alive
 * as long as the handlers. Failure texts are handed on as they come, while a cancelled picker
 * counts as a success, so the two stay distinct.
 */
#include "host_files/host_file_commands.h"

#include "core/utf8.h"
#include "host_files/backup_file.h"
#include "host_files/local_paths.h"
#include "host_files/upload_sources.h"

namespace quon {
namespace {

// A chosen path becomes text for the page; bytes that are not UTF-8 cannot travel in JSON.
Json path_json(const std::string& p) {
  return Json(to_valid_utf8(p));
}

// The outer result tells failure from an answer and the inner optional tells a choice from a
// cancel, hence the double dereference once both are checked.
CommandOutcome answer_pick(PickResult<std::string> r) {
  if (!r.ok()) return fail(std::move(r.error()));
  if (!r->has_value()) return Json(nullptr);
  return path_json(**r);
}

}  // namespace

FileFilter backup_file_filter() {
  return {"Quon SSH 备份", {"bak"}};
}

void register_host_file_commands(CommandTable& table, std::shared_ptr<Dialogs> dialogs,
                                 const std::string& data_folder) {
  // Must come before the pointer is dereferenced below and copied into the handlers, none of which
  // checks for null.
  if (!dialogs) dialogs = make_unavailable_dialogs();
  const std::string download = download_folder_of(data_folder);
  const RunsOn pickers = dialogs->shown_off_the_main_loop() ? RunsOn::Worker : RunsOn::UiThread;

  table.add({"pick_upload_files",
             {{"defaultDir", ArgType::OptionalText}},
             pickers,
             [dialogs, download](const Args& args) -> CommandOutcome {
               // The folder is only where the dialog starts; the user can still pick elsewhere.
               (void)create_dir_all(download);
               const auto given = args.opt_text("defaultDir");
               // Trimming serves only this test: a blank "  " falls back to the download folder,
               // but " /srv/a" reaches the dialog with its space.
               const bool usable = given && !trim_white_space(*given).empty();
               auto r = dialogs->pick_files(usable ? *given : download);
               if (!r.ok()) return fail(std::move(r.error()));
               if (!r->has_value()) return Json(nullptr);
               Json out = Json::array();
               for (const auto& p : **r) out.push_back(path_json(p));
               return out;
             }});

  table.add(
      {"pick_download_target_dir", {}, pickers, [dialogs, download](const Args&) -> CommandOutcome {
         // Unlike in the upload picker, a folder that cannot be made ends the command before a
         // dialog opens.
         auto made = create_dir_all(download);
         if (!made.ok()) return fail(std::move(made.error()));
         return answer_pick(dialogs->pick_folder(download));
       }});

  table.add({"pick_backup_save_path",
             {{"defaultFileName", ArgType::Text}},
             pickers,
             [dialogs](const Args& args) -> CommandOutcome {
               return answer_pick(
                   dialogs->pick_save_path(args.text("defaultFileName"), backup_file_filter()));
             }});

  // An object, so that the page tells a cancelled dialog ({"path": null}) from one it must
  // replace with a text field (a failure: no dialog can be shown).
  table.add({"pick_key_file", {}, pickers, [dialogs](const Args&) -> CommandOutcome {
               // Looked up at each call; the start folder is an empty text when no home folder is
               // found.
               auto r = dialogs->pick_key_file(ssh_key_folder());
               if (!r.ok()) return fail(std::move(r.error()));
               Json out = Json::object();
               out["path"] = r->has_value() ? path_json(**r) : Json(nullptr);
               return out;
             }});

  table.add({"save_backup_file",
             {{"path", ArgType::Text}, {"content", ArgType::Text}},
             RunsOn::UiThread,
             [](const Args& args) -> CommandOutcome {
               auto r = save_backup_file(args.text("path"), args.text("content"));
               if (!r.ok()) return fail(std::move(r.error()));
               // Here null means the backup was written, not that someone cancelled.
               return Json(nullptr);
             }});

  table.add({"expand_upload_sources",
             {{"paths", ArgType::TextList}},
             RunsOn::UiThread,
             [](const Args& args) -> CommandOutcome {
               auto r = expand_upload_sources(args.texts("paths"));
               // One failure answers for the whole list, so the page gets no partial result.
               if (!r.ok()) return fail(std::move(r.error()));
               Json out = Json::array();
               for (const auto& s : *r) out.push_back(to_json(s));
               return out;
             }});
}

}  // namespace quon
