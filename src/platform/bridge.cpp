/*
 * Translates between the backend's events, commands and answers and the frames a page exchanges
 * with it. Events become frame text on the emitting thread and are posted to the queue. Incoming
 * text goes to handle_frame, which either credits acknowledged output to the flow or dispatches a
 * command and answers under the call's id. The connection id from page_connected ties these
 * together: acks are counted against it, and it gives the page a command runs for.
 */
#include "platform/bridge.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace quon {
namespace {

std::string event_frame(std::string_view event, Json payload) {
  Json frame = Json::object();
  frame["event"] = event;
  frame["payload"] = std::move(payload);
  // Invalid UTF-8 cannot reach here (terminal output is decoded before it is emitted), but a
  // dump must never throw on a worker thread.
  return frame.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

void BridgeEventSink::emit(std::string_view event, Json payload) {
  queue_->post_event_frame(event_frame(event, std::move(payload)));
}

void BridgeEventSink::emit_to(OutputFlow::ConnectionId to, std::string_view event, Json payload) {
  queue_->post_event_frame(event_frame(event, std::move(payload)), to);
}

// When output_frame declines an id, the event falls through to the base class's form, so the
// output is still sent.
void BridgeEventSink::emit_output(OutputFlow::ConnectionId to, const OutputEvent& e) {
  if (output_frames_ == OutputFrames::Binary) {
    if (auto frame = Bridge::output_frame(e)) {
      queue_->post_event_frame(std::move(*frame), to, /*binary=*/true);
      return;
    }
  }
  EventSink::emit_output(to, e);
}

// Layout: a kind byte, a length byte, the id, an 8-byte big-endian position if there is one, then
// the raw data. The length must fit one byte, hence the limit of 255. For id "ab", position 258
// and data "x", the kind is followed by 02, "ab", six zero bytes, 01, 02 and "x".
std::optional<std::string> Bridge::output_frame(const OutputEvent& e) {
  if (e.sessionId.empty() || e.sessionId.size() > 255) return std::nullopt;
  std::string frame;
  frame.reserve(2 + e.sessionId.size() + 8 + e.data.size());
  frame += static_cast<char>(e.position ? kPlacedOutputFrameKind : kOutputFrameKind);
  frame += static_cast<char>(static_cast<unsigned char>(e.sessionId.size()));
  frame += e.sessionId;
  if (e.position) {
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>(static_cast<unsigned char>(*e.position >> shift));
    }
  }
  frame += e.data;
  return frame;
}

bool Bridge::usable_page_id(std::string_view page) {
  if (page.empty() || page.size() > 64) return false;
  return std::all_of(page.begin(), page.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// An unusable page id does not refuse the connection; it is registered under an empty page name
// instead.
Bridge::ConnectionId Bridge::page_connected(std::string_view page) {
  const ConnectionId c = flow_.connect(usable_page_id(page) ? std::string(page) : std::string());
  events_.release_ended(c);
  return c;
}

std::string Bridge::answer_frame(const Json& id, bool ok, Json value) {
  Json f = Json::object();
  f["id"] = id;
  f["ok"] = ok;
  f[ok ? "result" : "error"] = std::move(value);
  return f.dump(-1, ' ', false, Json::error_handler_t::replace);
}

bool Bridge::handle_frame(std::string_view text, ConnectionId from, ReplyFn reply) {
  // With exceptions off, malformed text gives a discarded value, which is not an object, so the
  // next check covers it too.
  Json frame = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!frame.is_object()) return false;  // there is no id to answer to
  if (auto ack = frame.find("ack"); ack != frame.end() && ack->is_object()) {
    for (const auto& [sessionId, units] : ack->items()) {
      if (units.is_number_unsigned() || units.is_number_integer()) {
        auto n = units.get<std::int64_t>();
        // Checked before the cast: -1 would otherwise turn into 18446744073709551615 acknowledged
        // units.
        if (n > 0) flow_.ack(from, sessionId, static_cast<std::uint64_t>(n));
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
  // This method runs on the main thread, so the id taken here lets the callback tell which thread
  // it is on.
  const auto main_thread = std::this_thread::get_id();
  // The callback captures `this`, so the bridge must outlive commands still running on workers.
  auto answered = dispatcher_.dispatch(
      name, args,
      [this, id, reply, main_thread](bool ok, Json value) {
        std::string f = answer_frame(id, ok, std::move(value));
        if (std::this_thread::get_id() == main_thread) {
          reply(std::move(f));
        } else {
          // Worker commands answer through the same FIFO as the events they emitted.
          queue_.post([reply, f = std::move(f)]() mutable { reply(std::move(f)); });
        }
      },
      Caller{flow_.page_of(from)});
  if (!answered) reply(answer_frame(id, false, "command " + name + " not found"));
  return true;
}

}  // namespace quon
