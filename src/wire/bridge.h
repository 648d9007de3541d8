#pragma once
// What both shells share: the wire frames between page and backend, and the life of page
// connections.
//
//   page → backend   {"id": 7, "cmd": "ssh_connect", "args": {...}}
//                    {"ack": {"<sessionId>": units, ...}}     (terminal output written)
//                    {"resume": [7, 9]}      (calls still unanswered, from a connection that broke)
//   backend → page   {"id": 7, "ok": true, "result": ...} | {"id": 7, "ok": false, "error": "text"}
//                    {"event": "ssh-output", "payload": {...}}
//                    [answer frames..., {"lost": [9]}]       (to a resume; see below)
//
// A call of a page that can come back (one that gave its id) outlives the connection it came by:
// an upload or a listing goes on when the page's socket breaks. On its next connection the page
// names the calls it still waits for; the backend answers with those it has answered meanwhile
// (it keeps its newest answers to the page for that), sends the answers of those still running to
// this connection once they end, and names the rest lost (never received, or forgotten with a page
// that stayed away past its grace).
//
// In browser mode terminal output travels as binary WebSocket frames instead of "ssh-output"
// event frames: parsing a big JSON frame full of escapes cost the page more than the widget's own
// work, and the page decodes raw UTF-8 natively. A binary frame is
//   byte 0        kOutputFrameKind, or kPlacedOutputFrameKind for output with a position
//   byte 1        n, the length of the session id (1 to 255)
//   bytes 2..n+1  the session id
//   8 bytes       the position, big-endian (kPlacedOutputFrameKind only)
//   the rest      the output, whole UTF-8
// and means exactly what {"event": "ssh-output", "payload": {"sessionId", "data", "position"}}
// means; its acknowledgement counts the UTF-16 units of the decoded output, as for the event.
//
// A frame from the page nests at most kMaxNesting arrays and objects (the frame's own object is
// the first). No command needs a tenth of that, and nlohmann's copies and comparisons recurse: a
// frame of a few hundred KiB nested 100,000 deep would overflow the main thread's stack and end
// every terminal of the launch. A deeper call is answered ok:false when its id can be read;
// anything else that deep is dropped.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"
#include "events/events.h"
#include "wire/contract.h"
#include "wire/main_loop.h"

namespace quon {

// The application handle for events: serialises on the emitting thread, delivers on the main
// thread through the queue. Never blocks on the page; frames for a page that is gone are dropped
// by the shell.
class BridgeEventSink final : public EventSink {
 public:
  // How terminal output is framed: as "ssh-output" events, or as binary frames (browser mode).
  enum class OutputFrames { Json, Binary };

  // Session threads are detached and may emit a last event while the process winds down, so the
  // sink keeps the queue alive for as long as any of them holds the sink.
  explicit BridgeEventSink(std::shared_ptr<MainLoopQueue> queue,
                           OutputFrames output_frames = OutputFrames::Json)
      : queue_(std::move(queue)), output_frames_(output_frames) {}
  void emit(std::string_view event, Json payload) override;
  void emit_to(OutputFlow::ConnectionId to, std::string_view event, Json payload) override;
  void emit_output(OutputFlow::ConnectionId to, const OutputEvent& e) override;

 private:
  std::shared_ptr<MainLoopQueue> queue_;
  const OutputFrames output_frames_;
};

class Bridge {
 public:
  using ReplyFn = std::function<void(std::string frame)>;
  using ConnectionId = OutputFlow::ConnectionId;

  // How long a page that lost its connection has to come back (its WebSocket reconnecting)
  // before the terminals it opened are closed.
  static constexpr std::chrono::milliseconds kPageGrace{10000};

  // Answers kept for a page that may have missed them: the newest ones, within both limits; an
  // answer larger than kKeptAnswerBytes is not kept.
  static constexpr std::size_t kKeptAnswers = 64;
  static constexpr std::size_t kKeptAnswerBytes = 2u << 20;

  static constexpr std::size_t kMaxNesting = 64;

  Bridge(const Dispatcher& dispatcher, MainLoopQueue& queue, EventSink& events,
         std::chrono::milliseconds page_grace = kPageGrace)
      : dispatcher_(dispatcher),
        queue_(queue),
        events_(events),
        flow_(events.flow),
        page_grace_(page_grace) {}
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Main thread. A page connected; `page` is the id it gave (empty or unusable: none, so the
  // connection is a page of its own). What its ended sessions still owe it follows at once.
  ConnectionId page_connected(std::string_view page);
  // Main thread. The connection closed; if that leaves its page without one, the page's
  // terminals are closed once the grace has passed without it coming back.
  void page_disconnected(ConnectionId c);
  // Main thread. Whether the shell holds more for the connection than it lets wait for one page
  // (a page that does not read its socket): while it does, no terminal output is sent on it,
  // whatever the page acknowledges (see OutputFlow::set_backlogged).
  void set_backlogged(ConnectionId c, bool backlogged) { flow_.set_backlogged(c, backlogged); }

  // Main thread. A frame that came on connection `from`. Answers through `reply`, once, on the
  // main thread, now or later, and returns true; returns false for a frame that gets no answer
  // (an ack, or text that is not a frame). The answer to a call of a page that can come back goes
  // through the `reply` of the page's connection that resumed it last, if one did.
  bool handle_frame(std::string_view text, ConnectionId from, ReplyFn reply);

  static std::string answer_frame(const Json& id, bool ok, Json value);
  // Main thread. Runs out a page's grace (the shell's timer): unless the page came back, its
  // terminals are closed, its transfers stopped (Dispatcher::page_gone) and its calls forgotten.
  void expire(const OutputFlow::Absence& absence);
  // The binary frame of terminal output (see the top of this file); none for a session id that
  // does not fit its length byte.
  static constexpr std::uint8_t kOutputFrameKind = contract::kOutputFrameKind;
  static constexpr std::uint8_t kPlacedOutputFrameKind = contract::kPlacedOutputFrameKind;
  static std::optional<std::string> output_frame(const OutputEvent& e);
  // A page id is 1 to 64 letters, digits, '-' or '_'.
  static bool usable_page_id(std::string_view page);

  // Writes each call's command name (never its arguments) to standard error; for smoke tests
  // that must see the page come alive.
  void set_trace_calls(bool on) { trace_calls_ = on; }

 private:
  const Dispatcher& dispatcher_;
  MainLoopQueue& queue_;
  EventSink& events_;
  OutputFlow& flow_;
  const std::chrono::milliseconds page_grace_;
  // Grace timers still to fire, on the main loop of the platform (bridge_timers*.cpp); removed
  // with the bridge, so none outlives it.
  struct GraceTimers;
  std::shared_ptr<GraceTimers> timers_;
  // The calls of pages that can come back, by page. Answers of worker commands arrive through
  // the main loop's queue, which may outlive the bridge: they hold it weakly.
  struct PageCalls {
    // Calls not answered yet, and where each answer goes (a resume moves it).
    std::map<std::int64_t, ReplyFn> running;
    // The newest answers, oldest first.
    std::deque<std::pair<std::int64_t, std::string>> answered;
    std::size_t answered_bytes = 0;
  };
  using CallBook = std::map<std::string, PageCalls, std::less<>>;
  std::shared_ptr<CallBook> calls_ = std::make_shared<CallBook>();
  static void answer(CallBook& book, const std::string& page, std::optional<std::int64_t> call,
                     const ReplyFn& reply, std::string frame);
  void resume(const Json& ids, ConnectionId from, const ReplyFn& reply);
  bool refuse_nested(std::string_view text, const ReplyFn& reply);
  bool trace_calls_ = false;
};

}  // namespace quon
