/*
 * Builds the JSON payloads of the events and stamps debug records with the wall clock. EventSink
 * picks the to_json overload by event type, and emitDebug goes through sink.debug, which does the
 * same for its record.
 */
#include "events/events.h"

#include <chrono>

namespace quon {
namespace {
// An absent text becomes null, so its key stays in the payload.
Json opt(const OptText& t) {
  return t ? Json(*t) : Json(nullptr);
}
}  // namespace

Json to_json(const OutputEvent& e) {
  Json j = {{"sessionId", e.sessionId}, {"data", e.data}};
  // Without a position the key is left out, not null. The optional is tested, not its number, so
  // position 0 is still written.
  if (e.position) j["position"] = *e.position;
  return j;
}
Json to_json(const StatusEvent& e) {
  return {{"sessionId", e.sessionId},
          {"status", e.status},
          {"code", opt(e.code)},
          {"message", opt(e.message)}};
}
Json to_json(const UploadProgressEvent& e) {
  return {{"sessionId", e.sessionId},   {"transferId", e.transferId}, {"fileName", e.fileName},
          {"localPath", e.localPath},   {"remotePath", e.remotePath}, {"bytesSent", e.bytesSent},
          {"totalBytes", e.totalBytes}, {"status", e.status},         {"message", opt(e.message)}};
}
Json to_json(const DownloadProgressEvent& e) {
  return {
      {"sessionId", e.sessionId}, {"transferId", e.transferId},       {"remotePath", e.remotePath},
      {"localPath", e.localPath}, {"bytesReceived", e.bytesReceived}, {"totalBytes", e.totalBytes},
      {"status", e.status},       {"message", opt(e.message)}};
}
Json to_json(const DebugRecord& e) {
  return {{"tsMs", e.tsMs},
          {"scope", e.scope},
          {"message", e.message},
          {"sessionId", opt(e.sessionId)},
          {"serverId", opt(e.serverId)}};
}

std::uint64_t now_unix_ms() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A negative count would wrap in the cast: -1 would become 18446744073709551615.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void emitDebug(EventSink& sink, std::string scope, std::string message, OptText sessionId,
               OptText serverId) {
  // The strings arrive by value and are moved into the record, which lives only for this call.
  sink.debug(DebugRecord{now_unix_ms(), std::move(scope), std::move(message), std::move(sessionId),
                         std::move(serverId)});
}

}  // namespace quon
