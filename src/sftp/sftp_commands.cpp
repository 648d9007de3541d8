#include "sftp/sftp_commands.h"

#include <chrono>
#include <thread>

#include "sftp/remote_dirs.h"
#include "sftp/transfers.h"

namespace quon {
namespace {

AppResult<ConnectionInfo> find_session(const ConnectionLookup& lookup, const std::string& id) {
  std::optional<ConnectionInfo> info = lookup ? lookup(id) : std::nullopt;
  if (!info) return fail(AppError::ssh("session not found"));
  return std::move(*info);
}

// Where the page stages an upload: a ".quon-upload-" name in /tmp, which only its own move
// takes to where the user stands.
bool staged_by_page(const std::string& remote_path) {
  return remote_path.starts_with("/tmp/.quon-upload-") &&
         remote_path.find('/', 5) == std::string::npos;
}

// An upload staged by a page that has no connection as it ends: the page may come back for the
// answer and move the file, or be gone for good, and then nobody ever will. Waits for the one
// or the other (the page's grace bounds the wait); false when the page is gone.
bool page_comes_back(const OutputFlow& flow, const std::string& page, const CancelToken& cancel) {
  using namespace std::chrono_literals;
  while (!flow.connected(page)) {
    if (cancel.cancelled() || !flow.has_page(page)) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

Json object_with(const char* key, std::string value) {
  Json o = Json::object();
  o[key] = std::move(value);
  return o;
}

}  // namespace

void register_sftp_commands(CommandTable& table, std::shared_ptr<SftpPool> pool,
                            std::shared_ptr<EventSink> events, ConnectionLookup lookup,
                            std::shared_ptr<CancelSet> transfers) {
  if (!transfers) transfers = std::make_shared<CancelSet>();
  table.add({"ssh_list_remote_dir",
             {{"sessionId", ArgType::Text}, {"remoteDir", ArgType::Text}},
             RunsOn::Worker,
             [pool, events, lookup](const Args& a) -> CommandOutcome {
               auto info = find_session(lookup, a.text("sessionId"));
               if (!info) return answer(AppResult<Json>(fail(std::move(info.error()))));
               std::string path;
               auto rows = list_remote_dir(*events, *pool, *info, a.text("remoteDir"), &path);
               if (!rows) return answer(AppResult<Json>(fail(std::move(rows.error()))));
               Json entries = Json::array();
               for (const auto& r : *rows) entries.push_back(to_json(r));
               Json o = Json::object();
               o["entries"] = std::move(entries);
               o["path"] = std::move(path);
               return o;
             }});
  table.add({"ssh_ensure_remote_dir",
             {{"sessionId", ArgType::Text}, {"remoteDir", ArgType::Text}},
             RunsOn::Worker,
             [pool, events, lookup](const Args& a) -> CommandOutcome {
               auto info = find_session(lookup, a.text("sessionId"));
               if (!info) return answer(AppResult<void>(fail(std::move(info.error()))));
               return answer(create_remote_dirs(*pool, *events, *info, a.text("remoteDir")));
             }});
  table.add({"ssh_upload_file",
             {{"sessionId", ArgType::Text},
              {"transferId", ArgType::Text},
              {"localPath", ArgType::Text},
              {"remoteDir", ArgType::Text},
              {"remoteName", ArgType::OptionalText}},
             RunsOn::Worker,
             [pool, events, lookup, transfers](const Args& a) -> CommandOutcome {
               auto info = find_session(lookup, a.text("sessionId"));
               if (!info) return answer(AppResult<Json>(fail(std::move(info.error()))));
               auto running = transfers->add(a.text("transferId"), a.caller().page);
               UploadRequest req{a.text("sessionId"), a.text("transferId"),     a.text("localPath"),
                                 a.text("remoteDir"), a.opt_text("remoteName"), running.token()};
               auto path = upload_file(*events, *pool, *info, req);
               if (!path) return answer(AppResult<Json>(fail(std::move(path.error()))));
               const std::string& page = a.caller().page;
               if (!page.empty() && staged_by_page(*path) &&
                   !page_comes_back(events->flow, page, running.token())) {
                 remove_unfinished(*events, *pool, *info, *path, "ssh.upload");
                 return answer(AppResult<Json>(fail(transfer_cancelled())));
               }
               return object_with("remotePath", std::move(*path));
             }});
  table.add({"ssh_download_archive",
             {{"sessionId", ArgType::Text},
              {"transferId", ArgType::Text},
              {"remotePath", ArgType::Text},
              {"localDir", ArgType::Text},
              {"sourceName", ArgType::OptionalText}},
             RunsOn::Worker,
             [pool, events, lookup, transfers](const Args& a) -> CommandOutcome {
               auto info = find_session(lookup, a.text("sessionId"));
               if (!info) return answer(AppResult<Json>(fail(std::move(info.error()))));
               auto running = transfers->add(a.text("transferId"), a.caller().page);
               DownloadRequest req{a.text("sessionId"),      a.text("transferId"),
                                   a.text("remotePath"),     a.text("localDir"),
                                   a.opt_text("sourceName"), running.token()};
               auto dir = download_archive(*events, *pool, *info, req);
               if (!dir) return answer(AppResult<Json>(fail(std::move(dir.error()))));
               return object_with("localPath", std::move(*dir));
             }});
  // A transfer of a page that was closed or reloaded has nobody to show it to, and an upload's file
  // would stay in the server's /tmp under its temporary name with nobody to move it: each stops at
  // its next chunk and removes its temporary files, as when cancelled from its card (a staged
  // upload that ended while its page was away removes its whole file: see page_comes_back).
  table.on_page_gone([transfers](const std::string& page) { transfers->cancel_owned_by(page); });
  // Quick and on the UI thread: it only sets the flag the transfer looks at before its next
  // chunk; the transfer itself removes its temporary files and answers its own call.
  table.add({"ssh_cancel_transfer",
             {{"transferId", ArgType::Text}},
             RunsOn::UiThread,
             [transfers](const Args& a) -> CommandOutcome {
               Json o = Json::object();
               o["found"] = transfers->cancel(a.text("transferId"));
               return o;
             }});
}

}  // namespace quon
