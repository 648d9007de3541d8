#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <stop_token>
#include <thread>
#include <utility>

#include "events/events.h"
#include "flow/output_flow.h"

using namespace std::chrono_literals;
using quon::OutputFlow;

namespace {

// Sends `units` of output of the session; says where it went.
OutputFlow::ConnectionId charge(OutputFlow& flow, const std::string& sessionId, std::size_t units) {
  return flow.send(sessionId, std::string(units, 'x')).to;
}

}  // namespace

TEST(OutputFlow, Utf16Units) {
  EXPECT_EQ(OutputFlow::utf16_units("abc"), 3u);
  EXPECT_EQ(OutputFlow::utf16_units("中文"), 2u);
  EXPECT_EQ(OutputFlow::utf16_units("\xF0\x9F\x98\x80"), 2u);  // one emoji, a surrogate pair
}

TEST(OutputFlow, ReaderWaitsOverTheBoundUntilItsPageAcknowledges) {
  OutputFlow flow(100);
  const auto c = flow.connect("page-a");
  flow.claim("s", "page-a", {});
  EXPECT_EQ(charge(flow, "s", 150), c) << "output goes to the session's page only";
  EXPECT_FALSE(flow.wait_for_room("s", 10ms));
  std::thread acker([&] {
    std::this_thread::sleep_for(20ms);
    flow.ack(c, "s", 100);
  });
  EXPECT_TRUE(flow.wait_for_room("s", 5s));
  acker.join();
  EXPECT_EQ(flow.unacknowledged("s"), 50u);
  flow.ack(c, "s", 5000);  // more than is owed never goes below zero
  EXPECT_EQ(flow.unacknowledged("s"), 0u);
}

// A reader held back by its page waits until it is stopped, however long the page lags; a stop
// given before the wait ends it before it starts, room or not. (A stop that comes while the
// reader waits: TerminalSession's lagging-page test.)
TEST(OutputFlow, AStopEndsTheWaitOfAReaderWhosePageLags) {
  OutputFlow flow(100);
  flow.connect("page");
  flow.claim("s", "page", {});
  charge(flow, "s", 150);
  std::stop_source stop;
  auto waiting =
      std::async(std::launch::async, [&] { return flow.wait_for_room("s", stop.get_token()); });
  stop.request_stop();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(waiting.get());

  flow.claim("free", "", {});
  EXPECT_TRUE(flow.wait_for_room("free", std::stop_source().get_token()));
  EXPECT_FALSE(flow.wait_for_room("free", stop.get_token())) << "stopped before it waited";
}

// The page may acknowledge output the moment it has it, before the emitting thread runs on. The
// debt must already be counted by then: an acknowledgement that finds nothing to pay off is
// lost, and every such loss keeps the session that much nearer to stalling for good.
TEST(OutputFlow, AckThatOvertakesItsSentIsNotLost) {
  struct InstantPage final : quon::EventSink {
    OutputFlow::ConnectionId connection = 0;
    void emit(std::string_view, quon::Json) override {}
    void emit_to(OutputFlow::ConnectionId to, std::string_view event, quon::Json payload) override {
      if (event != quon::kEventOutput || to != connection) return;
      flow.ack(to, payload["sessionId"].get<std::string>(),
               OutputFlow::utf16_units(payload["data"].get<std::string>()));
    }
  } sink;
  sink.connection = sink.flow.connect("page");
  sink.flow.claim("s", "page", {});
  for (int i = 0; i < 10; ++i) sink.output({"s", "0123456789"});
  EXPECT_EQ(sink.flow.unacknowledged("s"), 0u);
}

TEST(OutputFlow, EachPageConnectionHasItsOwnAccount) {
  OutputFlow flow(100);
  const auto a = flow.connect("page-a");
  const auto b = flow.connect("page-b");
  flow.claim("sa", "page-a", {});
  flow.claim("sb", "page-b", {});
  charge(flow, "sa", 100);
  charge(flow, "sb", 100);

  // Another page's acknowledgements release nothing of this one.
  flow.ack(b, "sa", 100);
  EXPECT_FALSE(flow.wait_for_room("sa", 0ms));
  flow.ack(a, "sb", 100);
  EXPECT_FALSE(flow.wait_for_room("sb", 0ms));

  // Page A goes away: its session waits for it, page B's is untouched by that.
  ASSERT_TRUE(flow.disconnect(a).has_value());
  EXPECT_FALSE(flow.wait_for_room("sa", 0ms));
  EXPECT_EQ(charge(flow, "sa", 10), OutputFlow::kNoPage) << "nobody to send it to";
  flow.ack(b, "sb", 100);
  EXPECT_TRUE(flow.wait_for_room("sb", 0ms));

  // Page A reconnects: a new connection, a new account, which owes nothing until the session
  // sends there; then it owes what the old one was never acknowledged (it goes again), what
  // waited for the page, and the new output. Late acknowledgements from the old connection
  // count for nothing.
  const auto a2 = flow.connect("page-a");
  EXPECT_TRUE(flow.wait_for_room("sa", 0ms));
  EXPECT_EQ(charge(flow, "sa", 60), a2);
  EXPECT_EQ(flow.unacknowledged("sa"), 170u);
  flow.ack(a, "sa", 60);
  EXPECT_EQ(flow.unacknowledged("sa"), 170u);

  // A third connection of the same page takes over; the one it replaced may close later
  // without leaving the page away.
  const auto a3 = flow.connect("page-a");
  EXPECT_EQ(flow.unacknowledged("sa"), 0u);
  EXPECT_FALSE(flow.disconnect(a2).has_value());
  EXPECT_EQ(charge(flow, "sa", 1), a3);
  EXPECT_EQ(flow.unacknowledged("sa"), 171u);
}

// A page's acknowledgements are only its word. One that acknowledges far more than it was sent
// must not have credit left for later output, and while the shell's queue for its socket is over
// the bound nothing is sent on it, whatever it acknowledges.
TEST(OutputFlow, AnOverAckBuysNoCreditAndABackloggedSocketHoldsOutputBack) {
  OutputFlow flow(100);
  const auto a = flow.connect("page-a");
  flow.connect("page-b");
  flow.claim("s", "page-a", {});
  flow.claim("other", "page-b", {});

  charge(flow, "s", 60);
  flow.ack(a, "s", 1'000'000'000);
  EXPECT_EQ(flow.unacknowledged("s"), 0u);
  charge(flow, "s", 100);
  EXPECT_EQ(flow.unacknowledged("s"), 100u) << "what was acknowledged beyond the debt is gone";
  EXPECT_FALSE(flow.wait_for_room("s", 0ms));

  flow.ack(a, "s", 1'000'000'000);
  flow.set_backlogged(a, true);
  EXPECT_FALSE(flow.wait_for_room("s", 0ms)) << "owes nothing, but the socket is full";
  flow.ack(a, "s", 1'000'000'000);
  EXPECT_FALSE(flow.wait_for_room("s", 0ms));
  EXPECT_TRUE(flow.wait_for_room("other", 0ms)) << "another page's socket is its own";

  // The socket drains: the waiting reader goes on.
  bool room = false;
  std::thread reader([&] { room = flow.wait_for_room("s", 10s); });
  flow.set_backlogged(a, false);
  reader.join();
  EXPECT_TRUE(room);

  // The mark goes with its connection; the page's next one starts free of it.
  flow.set_backlogged(a, true);
  ASSERT_TRUE(flow.disconnect(a).has_value());
  const auto a2 = flow.connect("page-a");
  EXPECT_TRUE(flow.wait_for_room("s", 0ms));
  flow.set_backlogged(a, true);  // a connection that is gone is not marked again
  EXPECT_TRUE(flow.wait_for_room("s", 0ms));
  flow.set_backlogged(a2, true);
  EXPECT_FALSE(flow.wait_for_room("s", 0ms));
}

// Ten sessions flooding one page must not keep ten sessions' worth in flight: the page's sessions
// share one bound, and one that owes less than a fair share is never kept out by the others.
TEST(OutputFlow, SessionsOfOnePageShareItsBound) {
  OutputFlow flow(/*bound=*/80, /*page_bound=*/100, /*share=*/20);
  const auto a = flow.connect("page-a");
  flow.connect("page-b");
  for (const char* s : {"s1", "s2", "s3"}) flow.claim(s, "page-a", {});
  flow.claim("other", "page-b", {});

  charge(flow, "s1", 80);
  EXPECT_FALSE(flow.wait_for_room("s1", 0ms)) << "a session's own bound still holds";
  charge(flow, "s2", 30);
  EXPECT_FALSE(flow.wait_for_room("s2", 0ms)) << "the page owes 110 of 100";
  EXPECT_TRUE(flow.wait_for_room("s3", 0ms)) << "owes nothing yet: its share is free";
  charge(flow, "s3", 20);
  EXPECT_FALSE(flow.wait_for_room("s3", 0ms)) << "its share is used up";
  charge(flow, "other", 60);
  EXPECT_TRUE(flow.wait_for_room("other", 0ms)) << "another page's debt is its own";

  // Any acknowledgement of the page wakes a session that waits for the page's room.
  std::thread acker([&] {
    std::this_thread::sleep_for(20ms);
    flow.ack(a, "s1", 40);
  });
  EXPECT_TRUE(flow.wait_for_room("s2", 5s));
  acker.join();
  EXPECT_TRUE(flow.wait_for_room("s3", 0ms)) << "past its share, but the page owes 90 of 100";
}

// A session that ends takes its debt out of the page's; one whose page has a new connection owes
// that one only what it sends there.
TEST(OutputFlow, APageBoundForgetsEndedSessionsAndOldConnections) {
  OutputFlow flow(/*bound=*/100, /*page_bound=*/100, /*share=*/10);
  flow.connect("page");
  flow.claim("s1", "page", {});
  flow.claim("s2", "page", {});
  charge(flow, "s1", 100);
  charge(flow, "s2", 10);
  EXPECT_FALSE(flow.wait_for_room("s2", 0ms));
  flow.forget("s1");
  EXPECT_TRUE(flow.wait_for_room("s2", 0ms));

  flow.claim("s1", "page", {});
  charge(flow, "s1", 95);
  EXPECT_FALSE(flow.wait_for_room("s2", 0ms));
  const auto a2 = flow.connect("page");
  EXPECT_TRUE(flow.wait_for_room("s2", 0ms));
  EXPECT_EQ(charge(flow, "s2", 50), a2);
  EXPECT_TRUE(flow.wait_for_room("s1", 0ms)) << "s1 has sent nothing on the new connection";
  EXPECT_EQ(charge(flow, "s1", 5), a2);
  EXPECT_EQ(flow.unacknowledged("s1"), 100u) << "the 95 go again";
  EXPECT_FALSE(flow.wait_for_room("s2", 0ms));
}

TEST(OutputFlow, SessionsOfNoPageGoEverywhereAndAreNeverHeldBack) {
  OutputFlow flow(100);
  flow.connect("page");
  EXPECT_EQ(charge(flow, "free", 1000), OutputFlow::kEveryPage);
  EXPECT_TRUE(flow.wait_for_room("free", 0ms));
  flow.claim("free2", "", {});  // a call from no page
  EXPECT_EQ(charge(flow, "free2", 1000), OutputFlow::kEveryPage);
}

TEST(OutputFlow, ConnectionsWithoutAPageIdArePagesOfTheirOwn) {
  OutputFlow flow(100);
  const auto a = flow.connect("");
  const auto b = flow.connect("");
  EXPECT_NE(flow.page_of(a), flow.page_of(b));
  EXPECT_NE(flow.page_of(a), "");
  flow.claim("s", flow.page_of(a), {});
  EXPECT_EQ(charge(flow, "s", 1), a);
  EXPECT_EQ(flow.page_of(a + b + 100), "");
}

TEST(OutputFlow, APageThatStaysAwayHasItsSessionsClosedAndOneThatCameBackKeepsThem) {
  OutputFlow flow;
  std::vector<std::string> closed;
  auto closer = [&](std::string id) { return [&closed, id] { closed.push_back(id); }; };
  auto run = [](std::vector<std::function<void()>> closes) {
    for (auto& c : closes) c();
  };

  const auto a = flow.connect("away");
  const auto b = flow.connect("back");
  flow.claim("a1", "away", closer("a1"));
  flow.claim("a2", "away", closer("a2"));
  flow.claim("b1", "back", closer("b1"));

  auto away = flow.disconnect(a);
  auto back = flow.disconnect(b);
  ASSERT_TRUE(away && back);
  const auto b2 = flow.connect("back");  // within the grace
  run(flow.expire(*back));
  EXPECT_TRUE(closed.empty()) << "a page that came back keeps its sessions";
  run(flow.expire(*away));
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"a1", "a2"}));
  run(flow.expire(*away));
  EXPECT_EQ(closed.size(), 2u) << "a page is closed once";

  // Away, back, and away again: only the grace of the last absence counts.
  auto again = flow.disconnect(b2);
  ASSERT_TRUE(again.has_value());
  run(flow.expire(*back));
  EXPECT_EQ(closed.size(), 2u);
  run(flow.expire(*again));
  EXPECT_EQ(closed.back(), "b1");
}

// What a session had already read when its page's connection dropped reaches the page's next
// connection, ahead of newer output and counted there; nothing of it goes to the old one.
TEST(OutputFlow, OutputReadWhileThePageIsAwayWaitsForItsReturn) {
  struct Sent {
    OutputFlow::ConnectionId to;
    std::string data;
  };
  struct Page final : quon::EventSink {
    std::vector<Sent> sent;
    void emit(std::string_view, quon::Json) override {}
    void emit_output(OutputFlow::ConnectionId to, const quon::OutputEvent& e) override {
      sent.push_back({to, e.data});
    }
  } sink;
  // The `count`th event sent went to `to` with `data`, and the page owes `owed` units.
  auto expect_sent = [&](std::size_t count, OutputFlow::ConnectionId to, const std::string& data,
                         std::uint64_t owed) {
    ASSERT_EQ(sink.sent.size(), count);
    EXPECT_EQ(sink.sent.back().to, to);
    EXPECT_EQ(sink.sent.back().data, data);
    EXPECT_EQ(sink.flow.unacknowledged("s"), owed);
  };
  const auto c1 = sink.flow.connect("page");
  sink.flow.claim("s", "page", {});
  sink.output({"s", "a"});
  sink.flow.ack(c1, "s", 1);
  ASSERT_TRUE(sink.flow.disconnect(c1).has_value());
  sink.output({"s", "b中"});
  sink.output({"s", "c"});
  sink.release_held("s");
  ASSERT_EQ(sink.sent.size(), 1u) << "nobody to send it to yet";

  // Back with newer output: one event, the held part first.
  const auto c2 = sink.flow.connect("page");
  sink.output({"s", "d"});
  expect_sent(2, c2, "b中cd", 4);

  // Back while the session is quiet: its thread releases what waits, once.
  sink.flow.ack(c2, "s", 4);
  ASSERT_TRUE(sink.flow.disconnect(c2).has_value());
  sink.output({"s", "x"});
  const auto c3 = sink.flow.connect("page");
  sink.release_held("s");
  sink.release_held("s");
  expect_sent(3, c3, "x", 1);
}

// Output sent on a connection that broke may never have reached the page: whatever the page did
// not acknowledge goes again, first, on its next connection, each event saying where it starts so
// that the page can skip what it had; acknowledged output is never sent twice.
TEST(OutputFlow, WhatThePageDidNotAcknowledgeGoesAgainOnItsNextConnection) {
  struct Sent {
    OutputFlow::ConnectionId to;
    std::string data;
    std::optional<std::uint64_t> position;
  };
  struct Page final : quon::EventSink {
    std::vector<Sent> sent;
    void emit(std::string_view, quon::Json) override {}
    void emit_output(OutputFlow::ConnectionId to, const quon::OutputEvent& e) override {
      sent.push_back({to, e.data, e.position});
    }
  } sink;
  auto& flow = sink.flow;
  // The last event went to `to` with `data` from `position`, and the page owes `owed` units.
  auto expect_last = [&](OutputFlow::ConnectionId to, const std::string& data,
                         std::uint64_t position, std::uint64_t owed) {
    ASSERT_FALSE(sink.sent.empty());
    EXPECT_EQ(sink.sent.back().to, to);
    EXPECT_EQ(sink.sent.back().data, data);
    EXPECT_EQ(sink.sent.back().position, position);
    EXPECT_EQ(flow.unacknowledged("s"), owed);
  };
  auto reconnect = [&](OutputFlow::ConnectionId c) {
    EXPECT_TRUE(flow.disconnect(c).has_value());
    return flow.connect("page");
  };

  auto c = flow.connect("page");
  flow.claim("s", "page", {});
  sink.output({"s", "hello "});
  expect_last(c, "hello ", 0, 6);
  sink.output({"s", "wor\xF0\x9F\x98\x80ld"});  // an emoji is two units
  expect_last(c, "wor\xF0\x9F\x98\x80ld", 6, 13);
  flow.ack(c, "s", 4);
  EXPECT_EQ(flow.kept_units("s"), 9u);

  // Back and quiet: the unacknowledged part goes again from where the acknowledgements end.
  c = reconnect(c);
  sink.release_held("s");
  expect_last(c, "o wor\xF0\x9F\x98\x80ld", 4, 9);
  sink.release_held("s");
  EXPECT_EQ(sink.sent.size(), 3u) << "sent again once";

  // Acknowledged up to the middle of the emoji (a script may): the emoji goes again whole, and
  // the newer output follows it in the same event.
  flow.ack(c, "s", 6);
  const auto old = c;
  c = reconnect(c);
  sink.output({"s", "!"});
  expect_last(c, "\xF0\x9F\x98\x80ld!", 9, 5);
  flow.ack(old, "s", 100);  // late, from the broken connection
  EXPECT_EQ(flow.unacknowledged("s"), 5u);

  // All acknowledged: nothing goes again, and the next event starts where the last ended.
  flow.ack(c, "s", 5);
  EXPECT_EQ(flow.kept_units("s"), 0u);
  c = reconnect(c);
  EXPECT_FALSE(flow.may_release("s"));
  sink.output({"s", "next"});
  expect_last(c, "next", 14, 4);

  // A page without an id cannot come back: nothing is kept for it, and no position is sent.
  const auto own = flow.connect("");
  flow.claim("t", flow.page_of(own), {});
  sink.output({"t", "plain"});
  EXPECT_EQ(sink.sent.back().to, own);
  EXPECT_FALSE(sink.sent.back().position.has_value());
  EXPECT_EQ(flow.kept_units("t"), 0u);
}

// A session's statuses reach its page in order with its output, also across a break: each is
// numbered, waits with the output while the page is away, and goes again until output after it
// is acknowledged. A session that ends as its page's connection breaks keeps its last output and
// its end for the page's return, which the shell sends as the page connects.
TEST(OutputFlow, StatusesTravelWithTheOutputAndAnEndWaitsForThePagesReturn) {
  struct Sink final : quon::EventSink {
    std::vector<std::string> sent;  // "to:what", what being output@position or status#seq
    void emit(std::string_view, quon::Json payload) override {
      sent.push_back("every:" + line(payload));
    }
    void emit_to(OutputFlow::ConnectionId to, std::string_view, quon::Json payload) override {
      sent.push_back(std::to_string(to) + ":" + line(payload));
    }
    void emit_output(OutputFlow::ConnectionId to, const quon::OutputEvent& e) override {
      sent.push_back(std::to_string(to) + ":" + e.data + "@" +
                     (e.position ? std::to_string(*e.position) : "-"));
    }
    static std::string line(const quon::Json& status) {
      return status["status"].get<std::string>() + "#" +
             (status.contains("seq") ? std::to_string(status["seq"].get<std::uint64_t>()) : "-");
    }
    std::vector<std::string> take() { return std::exchange(sent, {}); }
  } sink;
  auto& flow = sink.flow;
  auto status = [&](const std::string& id, const std::string& s) {
    sink.status(quon::StatusEvent{id, s, std::nullopt, std::nullopt});
  };
  using Lines = std::vector<std::string>;
  auto on = [](OutputFlow::ConnectionId c, Lines what) {
    for (auto& w : what) w = std::to_string(c) + ":" + w;
    return what;
  };

  const auto c1 = flow.connect("page");
  flow.claim("s", "page", {});
  status("s", "connecting");
  sink.output({"s", "hello"});
  status("s", "connected");
  sink.output({"s", "$ "});
  EXPECT_EQ(sink.take(), (Lines{"every:connecting#1", std::to_string(c1) + ":hello@0",
                                "every:connected#2", std::to_string(c1) + ":$ @5"}))
      << "every page hears a status, as always";
  flow.ack(c1, "s", 5);  // "hello": "connecting" arrived before it; "connected" may not have

  // The connection breaks as the session prints its last words and ends. The other pages hear
  // its statuses.
  ASSERT_TRUE(flow.disconnect(c1).has_value());
  sink.output({"s", "bye"});
  flow.forget("s");
  status("s", "error");
  status("s", "disconnected");
  EXPECT_EQ(sink.take(), (Lines{"every:error#3", "every:disconnected#4"}));

  // Back: everything the page may lack, in the order it happened, to that page only.
  const auto c2 = flow.connect("page");
  sink.release_ended(c2);
  EXPECT_EQ(sink.take(), on(c2, {"connected#2", "$ bye@5", "error#3", "disconnected#4"}));
  sink.release_ended(c2);
  EXPECT_TRUE(sink.take().empty()) << "sent once";

  // Its output acknowledged, only the statuses after it can still be missing, and go again.
  flow.ack(c2, "s", 5);
  ASSERT_TRUE(flow.disconnect(c2).has_value());
  const auto c3 = flow.connect("page");
  sink.release_ended(c3);
  EXPECT_EQ(sink.take(), on(c3, {"error#3", "disconnected#4"}));

  // A running session's status while its page is away waits for the page like its output, and
  // its own thread sends it.
  flow.claim("r", "page", {});
  ASSERT_TRUE(flow.disconnect(c3).has_value());
  status("r", "connecting");
  sink.output({"r", "login: "});
  EXPECT_EQ(sink.take(), (Lines{"every:connecting#1"}));
  const auto c4 = flow.connect("page");
  sink.release_held("r");
  auto back = sink.take();
  EXPECT_EQ(std::count(back.begin(), back.end(), std::to_string(c4) + ":connecting#1"), 1);
  EXPECT_EQ(std::count(back.begin(), back.end(), std::to_string(c4) + ":login: @0"), 1);

  // A page without an id hears statuses as it always did: everywhere, unnumbered.
  const auto own = flow.connect("");
  flow.claim("t", flow.page_of(own), {});
  status("t", "connected");
  EXPECT_EQ(sink.take(), (Lines{"every:connected#-"}));

  // A page keeps only its newest ended sessions, and none once it is gone for good.
  ASSERT_TRUE(flow.disconnect(c4).has_value());
  for (std::size_t i = 0; i <= OutputFlow::kKeptEnded; ++i) {
    const std::string id = "e" + std::to_string(100 + i);
    flow.claim(id, "page", {});
    sink.output({id, "x"});
    flow.forget(id);
  }
  const auto c5 = flow.connect("page");
  sink.release_ended(c5);
  auto ended = sink.take();
  EXPECT_EQ(ended.size(), OutputFlow::kKeptEnded);
  EXPECT_EQ(std::count(ended.begin(), ended.end(), std::to_string(c5) + ":x@0"),
            static_cast<long>(OutputFlow::kKeptEnded));
  EXPECT_EQ(flow.kept_units("e100"), 0u) << "the oldest is dropped";
  EXPECT_EQ(flow.kept_units("e116"), 1u);
  auto gone = flow.disconnect(c5);
  ASSERT_TRUE(gone.has_value());
  for (auto& close : flow.expire(*gone)) close();
  EXPECT_EQ(flow.kept_units("e116"), 0u);
}
