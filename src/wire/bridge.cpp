#include "wire/bridge.h"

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

// Whether JSON text nests no deeper than `limit`, by counting brackets outside strings, without
// building anything. Only valid JSON is ever parsed further, and on that the count is exact.
bool nests_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

}  // namespace

void BridgeEventSink::emit(std::string_view event, Json payload) {
  queue_->post_event_frame(event_frame(event, std::move(payload)));
}

void BridgeEventSink::emit_to(OutputFlow::ConnectionId to, std::string_view event, Json payload) {
  queue_->post_event_frame(event_frame(event, std::move(payload)), to);
}

void BridgeEventSink::emit_output(OutputFlow::ConnectionId to, const OutputEvent& e) {
  if (output_frames_ == OutputFrames::Binary) {
    if (auto frame = Bridge::output_frame(e)) {
      queue_->post_event_frame(std::move(*frame), to, /*binary=*/true);
      return;
    }
  }
  EventSink::emit_output(to, e);
}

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

Bridge::ConnectionId Bridge::page_connected(std::string_view page) {
  const ConnectionId c = flow_.connect(usable_page_id(page) ? std::string(page) : std::string());
  events_.release_ended(c);
  return c;
}

void Bridge::expire(const OutputFlow::Absence& absence) {
  for (auto& close : flow_.expire(absence)) close();
  if (flow_.has_page(absence.page)) return;  // it came back
  // Forgotten with its terminals and its transfers; answers still to come then find no page and
  // go nowhere.
  dispatcher_.page_gone(absence.page);
  calls_->erase(absence.page);
}

void Bridge::answer(CallBook& book, const std::string& page, std::optional<std::int64_t> call,
                    const ReplyFn& reply, std::string frame) {
  auto it = call ? book.find(page) : book.end();
  if (it == book.end()) {
    reply(std::move(frame));
    return;
  }
  PageCalls& calls = it->second;
  ReplyFn to = reply;
  if (auto r = calls.running.find(*call); r != calls.running.end()) {
    to = std::move(r->second);
    calls.running.erase(r);
  }
  // Kept whether or not the connection takes it: a socket that breaks loses what it was given.
  if (frame.size() <= kKeptAnswerBytes) {
    calls.answered.emplace_back(*call, frame);
    calls.answered_bytes += frame.size();
    while (calls.answered.size() > kKeptAnswers || calls.answered_bytes > kKeptAnswerBytes) {
      calls.answered_bytes -= calls.answered.front().second.size();
      calls.answered.pop_front();
    }
  }
  to(std::move(frame));
}

void Bridge::resume(const Json& ids, ConnectionId from, const ReplyFn& reply) {
  const std::string page = flow_.page_of(from);
  auto it = usable_page_id(page) ? calls_->find(page) : calls_->end();
  std::string frames = "[";
  Json lost = Json::array();
  for (const auto& id : ids) {
    if (!id.is_number_integer()) continue;
    const auto call = id.get<std::int64_t>();
    if (it == calls_->end()) {
      lost.push_back(call);
      continue;
    }
    PageCalls& calls = it->second;
    if (auto r = calls.running.find(call); r != calls.running.end()) {
      r->second = reply;
      continue;
    }
    auto a = std::find_if(calls.answered.rbegin(), calls.answered.rend(),
                          [&](const auto& kept) { return kept.first == call; });
    if (a == calls.answered.rend()) {
      lost.push_back(call);
      continue;
    }
    frames += a->second;
    frames += ',';
  }
  Json tail = Json::object();
  tail["lost"] = std::move(lost);
  frames += tail.dump();
  frames += ']';
  reply(std::move(frames));
}

std::string Bridge::answer_frame(const Json& id, bool ok, Json value) {
  Json f = Json::object();
  f["id"] = id;
  f["ok"] = ok;
  f[ok ? "result" : "error"] = std::move(value);
  return f.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A frame nested too deep: answered when it is a call whose id can be read, else dropped. The
// parser itself keeps its stack on the heap; only what it builds must stay shallow, so all but
// the frame's top-level scalars are left out.
bool Bridge::refuse_nested(std::string_view text, const ReplyFn& reply) {
  const Json top = Json::parse(
      text,
      [](int depth, Json::parse_event_t event, Json&) {
        const bool opens =
            event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        return !opens || depth == 0;
      },
      /*allow_exceptions=*/false);
  const std::string limit = std::to_string(kMaxNesting);
  // A container left out stays as a "discarded" value; only a plain id is one to answer to.
  if (top.is_object() && top.contains("id") && top["id"].is_primitive()) {
    reply(
        answer_frame(top["id"], false, "malformed call: nested deeper than " + limit + " levels"));
    return true;
  }
  std::fprintf(stderr, "[bridge] frame dropped: nested deeper than %s levels\n", limit.c_str());
  return false;
}

bool Bridge::handle_frame(std::string_view text, ConnectionId from, ReplyFn reply) {
  if (!nests_within(text, kMaxNesting)) return refuse_nested(text, reply);
  Json frame = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!frame.is_object()) return false;  // there is no id to answer to
  if (auto ack = frame.find("ack"); ack != frame.end() && ack->is_object()) {
    for (const auto& [sessionId, units] : ack->items()) {
      if (units.is_number_unsigned() || units.is_number_integer()) {
        auto n = units.get<std::int64_t>();
        if (n > 0) flow_.ack(from, sessionId, static_cast<std::uint64_t>(n));
      }
    }
    return false;
  }
  if (auto ids = frame.find("resume"); ids != frame.end() && ids->is_array()) {
    resume(*ids, from, reply);
    return true;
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
  std::string page = flow_.page_of(from);
  // Only a page that can come back can resume a call; its ids are the page's own numbers.
  std::optional<std::int64_t> call;
  if (usable_page_id(page) && id.is_number_integer()) {
    call = id.get<std::int64_t>();
    (*calls_)[page].running[*call] = reply;
  }
  const auto main_thread = std::this_thread::get_id();
  std::weak_ptr<CallBook> book = calls_;
  auto deliver = [book, page, call, reply](std::string f) {
    if (auto b = book.lock()) {
      answer(*b, page, call, reply, std::move(f));
    } else {
      reply(std::move(f));
    }
  };
  auto answered = dispatcher_.dispatch(
      name, args,
      [id, deliver, main_thread, queue = &queue_](bool ok, Json value) {
        std::string f = answer_frame(id, ok, std::move(value));
        if (std::this_thread::get_id() == main_thread) {
          deliver(std::move(f));
        } else {
          // Worker commands answer through the same FIFO as the events they emitted.
          queue->post([deliver, f = std::move(f)]() mutable { deliver(std::move(f)); });
        }
      },
      Caller{page});
  if (!answered) deliver(answer_frame(id, false, "command " + name + " not found"));
  return true;
}

}  // namespace quon
