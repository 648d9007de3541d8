#pragma once
// The five events the backend pushes to the page, and the sink they go through.
// Every emit may happen on any thread; delivery failures are dropped by the sink.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "flow/output_flow.h"

namespace quon {

inline constexpr std::string_view kEventOutput = "ssh-output";
inline constexpr std::string_view kEventStatus = "ssh-status";
inline constexpr std::string_view kEventUploadProgress = "ssh-upload-progress";
inline constexpr std::string_view kEventDownloadProgress = "ssh-download-progress";
inline constexpr std::string_view kEventDebug = "app-debug";

using OptText = std::optional<std::string>;

struct OutputEvent {
  std::string sessionId;
  std::string data;
  // Where `data` starts in the session's output to its page, for a page that can reconnect and
  // so may be sent some of it twice (see output_flow.h).
  std::optional<std::uint64_t> position = std::nullopt;
};
struct StatusEvent {
  std::string sessionId;
  std::string status;
  OptText code;
  OptText message;
};
struct UploadProgressEvent {
  std::string sessionId;
  std::string transferId;
  std::string fileName;
  std::string localPath;
  std::string remotePath;
  std::uint64_t bytesSent = 0;
  std::uint64_t totalBytes = 0;
  std::string status;
  OptText message;
};
struct DownloadProgressEvent {
  std::string sessionId;
  std::string transferId;
  std::string remotePath;
  std::string localPath;
  std::uint64_t bytesReceived = 0;
  std::uint64_t totalBytes = 0;
  std::string status;
  OptText message;
};
struct DebugRecord {
  std::uint64_t tsMs = 0;
  std::string scope;
  std::string message;
  OptText sessionId;
  OptText serverId;
};

Json to_json(const OutputEvent& e);
Json to_json(const StatusEvent& e);
Json to_json(const UploadProgressEvent& e);
Json to_json(const DownloadProgressEvent& e);
Json to_json(const DebugRecord& e);

// The application handle as far as events go. Implementations are thread-safe and never block
// on the page; a failure to deliver is swallowed.
class EventSink {
 public:
  // Back-pressure and routing for "ssh-output", and "ssh-status" kept in order with it; see
  // output_flow.h.
  OutputFlow flow;

  virtual ~EventSink() = default;
  // An event for every page.
  virtual void emit(std::string_view event, Json payload) = 0;
  // An event for one page connection (or OutputFlow::kEveryPage). A sink that has no pages
  // treats it as any other event.
  virtual void emit_to(OutputFlow::ConnectionId to, std::string_view event, Json payload) {
    (void)to;
    emit(event, std::move(payload));
  }

  // Terminal output goes to the page its session belongs to, counted against that page's
  // account before it leaves: the page may acknowledge it before this thread runs again.
  // A session's output comes from one thread at a time (its own), which keeps it in order with
  // what waits for its page.
  void output(OutputEvent e) { deliver(e.sessionId, flow.send(e.sessionId, std::move(e.data))); }
  // Sends what waits for a page that came back (output read while it was away, and what it may
  // not have received before); for the session's thread to call when it has nothing newer.
  void release_held(const std::string& sessionId) {
    if (flow.may_release(sessionId)) deliver(sessionId, flow.send(sessionId, {}));
  }
  // How an "ssh-output" event leaves once it is counted; a sink with a cheaper carrier for
  // terminal output than a JSON event frame overrides it.
  virtual void emit_output(OutputFlow::ConnectionId to, const OutputEvent& e) {
    emit_to(to, kEventOutput, to_json(e));
  }
  // A session's statuses travel in order with its output (see output_flow.h).
  void status(const StatusEvent& e) {
    std::lock_guard lk(order_mu_);
    deliver(e.sessionId, flow.status(e.sessionId, to_json(e)));
  }
  // For a shell, when a page connection opened: what sessions of the page that have ended still
  // owe it. Sessions that run send theirs from their own threads.
  void release_ended(OutputFlow::ConnectionId c) {
    std::lock_guard lk(order_mu_);
    for (auto& [sessionId, out] : flow.release_ended(c)) deliver(sessionId, std::move(out));
  }
  void upload_progress(const UploadProgressEvent& e) { emit(kEventUploadProgress, to_json(e)); }
  void download_progress(const DownloadProgressEvent& e) {
    emit(kEventDownloadProgress, to_json(e));
  }
  void debug(const DebugRecord& r) { emit(kEventDebug, to_json(r)); }

 private:
  void deliver(const std::string& sessionId, OutputFlow::Outgoing out) {
    if (out.to == OutputFlow::kNoPage) return;
    for (auto& p : out.pieces) {
      if (p.status) {
        if (out.to == OutputFlow::kEveryPage || p.everywhere) {
          emit(kEventStatus, std::move(*p.status));
        } else {
          emit_to(out.to, kEventStatus, std::move(*p.status));
        }
      } else if (!p.text.empty()) {
        emit_output(out.to, OutputEvent{sessionId, std::move(p.text), p.position});
      }
    }
  }
  // Statuses come from a session's thread, except those an ended session still owes a page that
  // came back, which its shell sends: this keeps the two from crossing.
  std::mutex order_mu_;
};

// Milliseconds since the Unix epoch, 0 for a clock set before it.
std::uint64_t now_unix_ms();

void emitDebug(EventSink& sink, std::string scope, std::string message,
               OptText sessionId = std::nullopt, OptText serverId = std::nullopt);

// A sink that forgets everything: start-up before a shell exists, and tests.
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, Json) override {}
};

}  // namespace quon
