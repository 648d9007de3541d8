#pragma once
// What both shells share: the wire frames between page and backend.
//
//   page → backend   {"id": 7, "cmd": "ssh_connect", "args": {...}}
//                    {"ack": {"<sessionId>": units, ...}}     (terminal output written)
//   backend → page   {"id": 7, "ok": true, "result": ...} | {"id": 7, "ok": false, "error": "text"}
//                    {"event": "ssh-output", "payload": {...}}
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "events/events.h"
#include "platform/main_loop.h"

namespace quon {

// The application handle for events: serialises on the emitting thread, delivers on the main
// thread through the queue. Never blocks on the page; frames for a page that is gone are dropped
// by the shell.
class BridgeEventSink final : public EventSink {
 public:
  // Session threads are detached and may emit a last event while the process winds down, so the
  // sink keeps the queue alive for as long as any of them holds the sink.
  explicit BridgeEventSink(std::shared_ptr<MainLoopQueue> queue) : queue_(std::move(queue)) {}
  void emit(std::string_view event, Json payload) override;

 private:
  std::shared_ptr<MainLoopQueue> queue_;
};

class Bridge {
 public:
  using ReplyFn = std::function<void(std::string frame)>;

  Bridge(const Dispatcher& dispatcher, MainLoopQueue& queue, OutputFlow& flow)
      : dispatcher_(dispatcher), queue_(queue), flow_(flow) {}

  // Main thread. Answers through `reply`, on the main thread, now or later, and returns true;
  // returns false for a frame that gets no answer (an ack, or text that is not a frame).
  bool handle_frame(std::string_view text, ReplyFn reply) const;

  static std::string answer_frame(const Json& id, bool ok, Json value);

  // Writes each call's command name (never its arguments) to standard error; for smoke tests
  // that must see the page come alive.
  void set_trace_calls(bool on) { trace_calls_ = on; }

 private:
  const Dispatcher& dispatcher_;
  MainLoopQueue& queue_;
  OutputFlow& flow_;
  bool trace_calls_ = false;
};

}  // namespace quon
