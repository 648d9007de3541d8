#include "platform/bridge.h"

#include <cstdio>
#include <thread>

namespace quon {

void BridgeEventSink::emit(std::string_view event, Json payload) {
  Json frame = Json::object();
  frame["event"] = event;
  frame["payload"] = std::move(payload);
  // Invalid UTF-8 cannot reach here (terminal output is decoded before it is emitted), but a
  // dump must never throw on a worker thread.
  queue_->post_event_frame(frame.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string Bridge::answer_frame(const Json& id, bool ok, Json value) {
  Json f = Json::object();
  f["id"] = id;
  f["ok"] = ok;
  f[ok ? "result" : "error"] = std::move(value);
  return f.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool Bridge::handle_frame(std::string_view text, ReplyFn reply) const {
  Json frame = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!frame.is_object()) return false;  // there is no id to answer to
  if (auto ack = frame.find("ack"); ack != frame.end() && ack->is_object()) {
    for (const auto& [sessionId, units] : ack->items()) {
      if (units.is_number_unsigned() || units.is_number_integer()) {
        auto n = units.get<std::int64_t>();
        if (n > 0) flow_.ack(sessionId, static_cast<std::uint64_t>(n));
      }
    }
    return false;
  }
  Json id = frame.contains("id") ? frame["id"] : Json(nullptr);
  auto cmd = frame.find("cmd");
  if (cmd == frame.end() || !cmd->is_string()) {
    reply(answer_frame(id, false, "malformed call: no command name"));
    return true;
  }
  const std::string name = cmd->get<std::string>();
  if (trace_calls_) std::fprintf(stderr, "[bridge] call %s\n", name.c_str());
  Json args = frame.contains("args") ? frame["args"] : Json::object();
  const auto main_thread = std::this_thread::get_id();
  auto answered =
      dispatcher_.dispatch(name, args, [this, id, reply, main_thread](bool ok, Json value) {
        std::string f = answer_frame(id, ok, std::move(value));
        if (std::this_thread::get_id() == main_thread) {
          reply(std::move(f));
        } else {
          // Worker commands answer through the same FIFO as the events they emitted.
          queue_.post([reply, f = std::move(f)]() mutable { reply(std::move(f)); });
        }
      });
  if (!answered) reply(answer_frame(id, false, "command " + name + " not found"));
  return true;
}

}  // namespace quon
