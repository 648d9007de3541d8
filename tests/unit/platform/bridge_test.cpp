// The bridge between page connections and the backend: which page a call comes from, whose
// account an acknowledgement pays, what is queued for a page, how long a page that went away
// keeps its terminals and transfers, and where the answer to a call goes when its connection broke.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "commands/cancel.h"
#include "commands/dispatcher.h"
#include "wire/bridge.h"
#include "wire/main_loop.h"

using namespace std::chrono_literals;
using quon::Bridge;
using quon::Json;
using quon::OutputFlow;

namespace {

// Runs the main context until `done`, for at most `max`.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds max = 15s) {
  const auto until = std::chrono::steady_clock::now() + max;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    quon::CommandTable table;
    table.add(
        {"whoami", {}, quon::RunsOn::UiThread, [](const quon::Args& a) -> quon::CommandOutcome {
           return Json(a.caller().page);
         }});
    // A long call (an upload, say): it ends when the test says so.
    table.add({"hold", {}, quon::RunsOn::Worker, [this](const quon::Args&) -> quon::CommandOutcome {
                 while (!released) std::this_thread::sleep_for(1ms);
                 return Json("done");
               }});
    // A transfer: it runs until the test says so or it is cancelled, as the sftp commands' are
    // when their page is gone for good.
    table.add(
        {"transfer", {}, quon::RunsOn::Worker, [this](const quon::Args& a) -> quon::CommandOutcome {
           auto running = transfers->add("t", a.caller().page);
           while (!released && !running.token().cancelled()) std::this_thread::sleep_for(1ms);
           if (!running.token().cancelled()) return Json("done");
           std::lock_guard lk(mu);
           stopped.insert(a.caller().page);
           return quon::fail(std::string("transfer cancelled"));
         }});
    // Gives back what it was given, to show that a frame arrived whole.
    table.add({"echo",
               {{"value", quon::ArgType::Object}},
               quon::RunsOn::UiThread,
               [](const quon::Args& a) -> quon::CommandOutcome { return a.object("value"); }});
    table.on_page_gone([this](const std::string& page) { transfers->cancel_owned_by(page); });
    dispatcher = std::make_unique<quon::Dispatcher>(std::move(table), pool);
    bridge = std::make_unique<Bridge>(*dispatcher, *queue, *sink, 30ms);
    queue->set_event_delivery([this](std::vector<quon::PageFrame>& frames) {
      for (auto& f : frames) delivered.push_back(std::move(f));
    });
  }
  ~BridgeTest() override {
    released = true;
    bridge.reset();
    queue->set_event_delivery(nullptr);
    // The queue's drain may still be scheduled on the main context; it runs while the queue
    // lives (in the application the queue outlives the loop).
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // The page a call on connection `c` is made for, as the command sees it.
  std::string whoami(Bridge::ConnectionId c) {
    std::string answer;
    EXPECT_TRUE(bridge->handle_frame(R"({"id":1,"cmd":"whoami","args":{}})", c,
                                     [&](std::string f) { answer = std::move(f); }));
    return Json::parse(answer)["result"].get<std::string>();
  }
  void ack(Bridge::ConnectionId c, const std::string& sid, int units) {
    Json frame = {{"ack", {{sid, units}}}};
    EXPECT_FALSE(bridge->handle_frame(frame.dump(), c, [](std::string) {}));
  }

  std::atomic<bool> released{false};
  std::shared_ptr<quon::CancelSet> transfers = std::make_shared<quon::CancelSet>();
  std::mutex mu;
  std::set<std::string> stopped;  // pages whose transfer was cancelled
  quon::TaskPool pool{2};
  std::shared_ptr<quon::MainLoopQueue> queue = std::make_shared<quon::MainLoopQueue>();
  std::shared_ptr<quon::BridgeEventSink> sink = std::make_shared<quon::BridgeEventSink>(queue);
  std::unique_ptr<quon::Dispatcher> dispatcher;
  std::unique_ptr<Bridge> bridge;
  std::vector<quon::PageFrame> delivered;
};

}  // namespace

TEST_F(BridgeTest, CallsCarryThePageTheyCameFrom) {
  EXPECT_EQ(whoami(bridge->page_connected("0f1e2d3c")), "0f1e2d3c");
  // A client that names no page, or names it in a way we do not take, is a page of its own.
  const auto a = bridge->page_connected("");
  const auto b = bridge->page_connected("../etc");
  EXPECT_NE(whoami(a), "");
  EXPECT_NE(whoami(b), "");
  EXPECT_NE(whoami(a), whoami(b));
  EXPECT_NE(whoami(b), "../etc");
}

TEST_F(BridgeTest, OutputGoesToItsPageAndAcksPayTheAccountOfTheirConnection) {
  const auto a = bridge->page_connected("page-a");
  const auto b = bridge->page_connected("page-b");
  sink->flow.claim("s", "page-a", {});
  sink->output({"s", std::string(100, 'x')});
  queue->drain();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].to, a);
  EXPECT_EQ(Json::parse(delivered[0].text)["payload"]["data"].get<std::string>().size(), 100u);

  ack(b, "s", 100);  // another page's acknowledgement
  EXPECT_EQ(sink->flow.unacknowledged("s"), 100u);
  ack(a, "s", 60);
  EXPECT_EQ(sink->flow.unacknowledged("s"), 40u);
}

TEST_F(BridgeTest, BrowserModeOutputIsABinaryFrameForItsPageAndCountsAsTheEventWould) {
  auto binary =
      std::make_shared<quon::BridgeEventSink>(queue, quon::BridgeEventSink::OutputFrames::Binary);
  Bridge page_bridge(*dispatcher, *queue, *binary, 30ms);
  const auto a = page_bridge.page_connected("page-a");
  binary->flow.claim("s-1", "page-a", {});
  // Multi-byte text goes as it is: the page counts UTF-16 units of what it decodes.
  const std::string text = "l\xc3\xa4uft \xe2\x9c\x93 \xf0\x9f\x98\x80\r\n\"quoted\"\x1b[0m";
  binary->output({"s-1", text});
  queue->drain();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_TRUE(delivered[0].binary);
  EXPECT_EQ(delivered[0].to, a);
  // A page that can reconnect is told where each event starts in the session's output.
  const std::string zero(8, '\0');
  EXPECT_EQ(delivered[0].text, std::string("\x02\x03s-1", 5) + zero + text);
  EXPECT_EQ(binary->flow.unacknowledged("s-1"), OutputFlow::utf16_units(text));
  binary->output({"s-1", "ok"});
  queue->drain();
  ASSERT_EQ(delivered.size(), 2u);
  const auto next = static_cast<char>(OutputFlow::utf16_units(text));
  EXPECT_EQ(delivered[1].text.substr(5), std::string(7, '\0') + next + "ok");

  // Other events stay JSON text frames.
  binary->status({"s-1", "connected", std::nullopt, std::nullopt});
  queue->drain();
  ASSERT_EQ(delivered.size(), 3u);
  EXPECT_FALSE(delivered[2].binary);
  EXPECT_EQ(Json::parse(delivered[2].text)["event"], "ssh-status");
}

namespace {

// `depth` objects nested in each other, as {"a":{"a":...{}}}.
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 1; i < depth; ++i) s += R"({"a":)";
  s += "{}";
  s.append(depth - 1, '}');
  return s;
}

}  // namespace

// nlohmann's copies recurse: a frame of a few hundred KiB nested 100,000 deep would end the
// process. The frame's own object is the first level; brackets inside strings are text.
TEST_F(BridgeTest, AFrameNestedDeeperThanTheLimitIsRefusedAndTheConnectionGoesOn) {
  const std::size_t limit = Bridge::kMaxNesting;
  const std::string deep_arrays = std::string(100000, '[') + std::string(100000, ']');
  const std::string brackets = std::string(100000, '[') + std::string(50000, '{');
  struct Case {
    const char* what;
    std::string frame;
    // Answered ok, answered with the refusal, or not answered at all.
    enum { Ok, Refused, Dropped } outcome;
  };
  const Case cases[] = {
      {"at the limit",
       R"({"id":1,"cmd":"echo","args":{"value":)" + nested_objects(limit - 2) + "}}", Case::Ok},
      {"one past it", R"({"id":2,"cmd":"echo","args":{"value":)" + nested_objects(limit - 1) + "}}",
       Case::Refused},
      {"100,000 deep", R"({"id":3,"cmd":"echo","args":)" + deep_arrays + "}", Case::Refused},
      {"brackets in a string",
       R"({"id":4,"cmd":"echo","args":{"value":{"s":")" + brackets + R"("}}})", Case::Ok},
      {"escaped quotes and backslashes in a string",
       R"({"id":5,"cmd":"echo","args":{"value":{"s":"\"[[\\","t":"\\"}},"x":)" +
           nested_objects(limit) + "}",
       Case::Refused},
      {"an ack", R"({"ack":{"s":)" + deep_arrays + "}}", Case::Dropped},
      {"an id that is too deep itself", R"({"id":)" + deep_arrays + R"(,"cmd":"echo"})",
       Case::Dropped},
      {"no frame at all", deep_arrays, Case::Dropped},
  };
  const auto c = bridge->page_connected("page-a");
  for (const auto& k : cases) {
    std::vector<std::string> heard;
    const bool answered =
        bridge->handle_frame(k.frame, c, [&](std::string f) { heard.push_back(std::move(f)); });
    ASSERT_EQ(answered, k.outcome != Case::Dropped) << k.what;
    ASSERT_EQ(heard.size(), answered ? 1u : 0u) << k.what;
    if (!answered) continue;
    const Json answer = Json::parse(heard[0]);
    EXPECT_EQ(answer["ok"], k.outcome == Case::Ok) << k.what << ": " << heard[0];
    if (k.outcome == Case::Refused) {
      EXPECT_EQ(answer["error"], "malformed call: nested deeper than 64 levels") << k.what;
      EXPECT_TRUE(answer["id"].is_number_integer()) << k.what;
    }
    // What was accepted arrived whole.
    if (k.outcome == Case::Ok) {
      EXPECT_EQ(answer["result"], Json::parse(k.frame)["args"]["value"]) << k.what;
    }
  }
  EXPECT_EQ(whoami(c), "page-a") << "the connection still answers";
}

TEST(OutputFrame, TheSessionIdMustFitItsLengthByte) {
  struct Case {
    std::size_t id_length;
    bool framed;
  };
  for (const Case c : {Case{1, true}, Case{255, true}, Case{0, false}, Case{256, false}}) {
    const std::string id(c.id_length, 'i');
    const auto frame = Bridge::output_frame({id, "out"});
    ASSERT_EQ(frame.has_value(), c.framed) << c.id_length;
    if (!frame) continue;
    EXPECT_EQ(static_cast<unsigned char>((*frame)[0]), Bridge::kOutputFrameKind);
    EXPECT_EQ(static_cast<unsigned char>((*frame)[1]), c.id_length);
    EXPECT_EQ(frame->substr(2), id + "out");
    // With a position: eight bytes of it, most significant first, between the id and the output.
    const auto placed = Bridge::output_frame({id, "out", 0x0102030405060708u});
    ASSERT_TRUE(placed.has_value());
    EXPECT_EQ(static_cast<unsigned char>((*placed)[0]), Bridge::kPlacedOutputFrameKind);
    EXPECT_EQ(placed->substr(2), id + "\x01\x02\x03\x04\x05\x06\x07\x08" + "out");
  }
  // A session whose id does not fit still reaches its page, as an event.
  auto queue = std::make_shared<quon::MainLoopQueue>();
  std::vector<quon::PageFrame> delivered;
  queue->set_event_delivery([&](std::vector<quon::PageFrame>& frames) {
    for (auto& f : frames) delivered.push_back(std::move(f));
  });
  quon::BridgeEventSink sink(queue, quon::BridgeEventSink::OutputFrames::Binary);
  sink.output({std::string(300, 'i'), "out"});
  queue->drain();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_FALSE(delivered[0].binary);
  EXPECT_EQ(Json::parse(delivered[0].text)["payload"]["data"], "out");
  queue->set_event_delivery(nullptr);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST_F(BridgeTest, NothingIsQueuedForAPageThatIsAwayNorOnceTheShellIsGone) {
  const auto a = bridge->page_connected("page-a");
  sink->flow.claim("s", "page-a", {});
  bridge->page_disconnected(a);
  for (int i = 0; i < 1000; ++i) sink->output({"s", "lost while nobody can see it"});
  EXPECT_EQ(queue->queued(), 0u);

  queue->set_event_delivery(nullptr);  // the main loop has ended
  for (int i = 0; i < 1000; ++i) sink->emit("ssh-status", Json::object());
  EXPECT_EQ(queue->queued(), 0u);
}

TEST_F(BridgeTest, APageThatStaysAwayHasItsTerminalsClosedOneThatComesBackKeepsThem) {
  std::set<std::string> closed;
  auto open = [&](const std::string& page, const std::string& sid) {
    sink->flow.claim(sid, page, [&closed, sid] { closed.insert(sid); });
  };
  const auto away = bridge->page_connected("away");
  const auto back = bridge->page_connected("back");
  open("away", "a1");
  open("away", "a2");
  open("back", "b1");
  bridge->page_disconnected(away);
  bridge->page_disconnected(back);
  bridge->page_connected("back");  // the page's socket reconnected within the grace
  ASSERT_TRUE(run_until([&] { return closed.size() >= 2; }));
  EXPECT_EQ(closed, (std::set<std::string>{"a1", "a2"}));

  // A page that leaves after "back" came back is closed after its grace; by then the grace of
  // "back"'s absence has long passed too.
  const auto late = bridge->page_connected("late");
  open("late", "l1");
  bridge->page_disconnected(late);
  ASSERT_TRUE(run_until([&] { return closed.count("l1") == 1; }));
  EXPECT_EQ(closed.count("b1"), 0u) << "the page that came back keeps its terminal";
}

TEST_F(BridgeTest, APageGoneForGoodHasItsTransfersStoppedOneThatComesBackKeepsThem) {
  std::vector<std::string> answers;
  auto heard = [&answers](std::string f) { answers.push_back(std::move(f)); };
  const auto gone = bridge->page_connected("gone");
  const auto back = bridge->page_connected("back");
  ASSERT_TRUE(bridge->handle_frame(R"({"id":1,"cmd":"transfer","args":{}})", gone, heard));
  ASSERT_TRUE(bridge->handle_frame(R"({"id":1,"cmd":"transfer","args":{}})", back, heard));
  ASSERT_TRUE(run_until([&] { return transfers->size() == 2; }));
  bridge->page_disconnected(gone);
  bridge->page_disconnected(back);
  bridge->page_connected("back");  // within the grace
  ASSERT_TRUE(run_until([&] {
    std::lock_guard lk(mu);
    return stopped.count("gone") == 1;
  }));

  // A page that leaves later has its grace run out after the one of "back"'s absence.
  bool late_closed = false;
  const auto late = bridge->page_connected("late");
  sink->flow.claim("l1", "late", [&late_closed] { late_closed = true; });
  bridge->page_disconnected(late);
  ASSERT_TRUE(run_until([&] { return late_closed; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(stopped, (std::set<std::string>{"gone"}));
  }
  EXPECT_EQ(transfers->size(), 1u) << "the transfer of the page that came back runs on";
  released = true;
  // Both answered (the gone page's answer goes only where it would have gone).
  ASSERT_TRUE(run_until([&] { return answers.size() == 2; }));
  EXPECT_NE(answers[1].find(R"("result":"done")"), std::string::npos) << answers[1];
  std::lock_guard lk(mu);
  EXPECT_EQ(stopped, (std::set<std::string>{"gone"}));
}

namespace {

// What one connection of a page was sent, frame by frame (a resume's answer is one frame).
struct Heard {
  std::vector<Json> frames;
  Bridge::ReplyFn reply() {
    return [this](std::string f) { frames.push_back(Json::parse(f)); };
  }
  // The answers among what was heard, by call id, and the ids named lost.
  std::map<std::int64_t, Json> answers() const {
    std::map<std::int64_t, Json> out;
    for (const auto& f : frames) {
      for (const auto& one : f.is_array() ? f : Json::array({f})) {
        if (one.contains("id")) out[one["id"].get<std::int64_t>()] = one;
      }
    }
    return out;
  }
  std::vector<std::int64_t> lost() const {
    std::vector<std::int64_t> out;
    for (const auto& f : frames) {
      for (const auto& one : f.is_array() ? f : Json::array({f})) {
        if (one.contains("lost")) {
          for (const auto& id : one["lost"]) out.push_back(id.get<std::int64_t>());
        }
      }
    }
    return out;
  }
};

std::string call_frame(int id, const std::string& cmd) {
  return Json{{"id", id}, {"cmd", cmd}, {"args", Json::object()}}.dump();
}
std::string resume_frame(std::vector<int> ids) {
  return Json{{"resume", ids}}.dump();
}

}  // namespace

TEST_F(BridgeTest, ACallOfAPageOutlivesTheConnectionItCameBy) {
  Heard first, second, third;
  const auto a = bridge->page_connected("page-a");
  ASSERT_TRUE(bridge->handle_frame(call_frame(5, "hold"), a, first.reply()));
  ASSERT_TRUE(bridge->handle_frame(call_frame(6, "whoami"), a, first.reply()));
  ASSERT_EQ(first.answers().count(6), 1u);
  bridge->page_disconnected(a);

  // The page comes back within its grace and names what it still waits for: the answer to 6 it
  // lost with the socket, 5 still running, 7 that never reached the backend.
  const auto b = bridge->page_connected("page-a");
  ASSERT_TRUE(bridge->handle_frame(resume_frame({5, 6, 7}), b, second.reply()));
  ASSERT_EQ(second.frames.size(), 1u) << "one answer to a resume";
  EXPECT_EQ(second.answers().count(6), 1u);
  EXPECT_EQ(second.answers().at(6)["result"], "page-a");
  EXPECT_EQ(second.lost(), (std::vector<std::int64_t>{7}));

  // The running call ends: its answer goes to the connection that resumed it, not the dead one.
  released = true;
  ASSERT_TRUE(run_until([&] { return second.answers().count(5) == 1; }));
  EXPECT_EQ(second.answers().at(5)["result"], "done");
  EXPECT_EQ(first.answers().count(5), 0u);

  // That answer may have died with the socket too: the next connection finds it kept.
  bridge->page_disconnected(b);
  const auto c = bridge->page_connected("page-a");
  ASSERT_TRUE(bridge->handle_frame(resume_frame({5}), c, third.reply()));
  EXPECT_EQ(third.answers().count(5), 1u);
  EXPECT_TRUE(third.lost().empty());
}

TEST_F(BridgeTest, WhatCannotBeResumedIsNamedLost) {
  // A connection that names no page has nothing to resume.
  {
    Heard first, second;
    const auto a = bridge->page_connected("");
    ASSERT_TRUE(bridge->handle_frame(call_frame(1, "whoami"), a, first.reply()));
    ASSERT_TRUE(bridge->handle_frame(resume_frame({1}), a, second.reply()));
    EXPECT_EQ(second.lost(), (std::vector<std::int64_t>{1}));
  }
  // Only the newest answers are kept.
  {
    Heard first, second;
    const auto a = bridge->page_connected("chatty");
    const int calls = static_cast<int>(Bridge::kKeptAnswers) + 1;
    for (int id = 1; id <= calls; ++id)
      bridge->handle_frame(call_frame(id, "whoami"), a, first.reply());
    ASSERT_TRUE(bridge->handle_frame(resume_frame({1, 2, calls}), a, second.reply()));
    EXPECT_EQ(second.lost(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ(second.answers().count(calls), 1u);
  }
  // A page that stayed away past its grace is forgotten with its calls; the answer of one still
  // running then goes only where it would have gone (a connection that is gone).
  {
    Heard first, second;
    std::set<std::string> closed;
    const auto a = bridge->page_connected("gone");
    sink->flow.claim("g1", "gone", [&closed] { closed.insert("g1"); });
    ASSERT_TRUE(bridge->handle_frame(call_frame(1, "whoami"), a, first.reply()));
    ASSERT_TRUE(bridge->handle_frame(call_frame(2, "hold"), a, first.reply()));
    bridge->page_disconnected(a);
    ASSERT_TRUE(run_until([&] { return closed.count("g1") == 1; }));
    const auto b = bridge->page_connected("gone");
    ASSERT_TRUE(bridge->handle_frame(resume_frame({1, 2}), b, second.reply()));
    EXPECT_EQ(second.lost(), (std::vector<std::int64_t>{1, 2}));
    released = true;
    ASSERT_TRUE(run_until([&] { return first.answers().count(2) == 1; }));
    EXPECT_EQ(second.answers().count(2), 0u);
  }
}
