#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "events/events.h"
#include "events/output_flow.h"

using namespace std::chrono_literals;
using quon::OutputFlow;

TEST(OutputFlow, Utf16Units) {
  EXPECT_EQ(OutputFlow::utf16_units("abc"), 3u);
  EXPECT_EQ(OutputFlow::utf16_units("中文"), 2u);
  EXPECT_EQ(OutputFlow::utf16_units("\xF0\x9F\x98\x80"), 2u);  // one emoji, a surrogate pair
}

TEST(OutputFlow, ReaderWaitsOverTheBoundUntilItsPageAcknowledges) {
  OutputFlow flow(100);
  const auto c = flow.connect("page-a");
  flow.claim("s", "page-a", {});
  EXPECT_EQ(flow.charge("s", 150), c) << "output goes to the session's page only";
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
  flow.charge("sa", 100);
  flow.charge("sb", 100);

  // Another page's acknowledgements release nothing of this one.
  flow.ack(b, "sa", 100);
  EXPECT_FALSE(flow.wait_for_room("sa", 0ms));
  flow.ack(a, "sb", 100);
  EXPECT_FALSE(flow.wait_for_room("sb", 0ms));

  // Page A goes away: its session waits for it, page B's is untouched by that.
  ASSERT_TRUE(flow.disconnect(a).has_value());
  EXPECT_FALSE(flow.wait_for_room("sa", 0ms));
  EXPECT_EQ(flow.charge("sa", 10), OutputFlow::kNoPage) << "nobody to send it to";
  flow.ack(b, "sb", 100);
  EXPECT_TRUE(flow.wait_for_room("sb", 0ms));

  // Page A reconnects: a new connection, a new account; the old debt is written off and late
  // acknowledgements from the old connection count for nothing.
  const auto a2 = flow.connect("page-a");
  EXPECT_TRUE(flow.wait_for_room("sa", 0ms));
  EXPECT_EQ(flow.charge("sa", 60), a2);
  flow.ack(a, "sa", 60);
  EXPECT_EQ(flow.unacknowledged("sa"), 60u);

  // A third connection of the same page takes over; the one it replaced may close later
  // without leaving the page away.
  const auto a3 = flow.connect("page-a");
  EXPECT_EQ(flow.unacknowledged("sa"), 0u);
  EXPECT_FALSE(flow.disconnect(a2).has_value());
  EXPECT_EQ(flow.charge("sa", 1), a3);
}

// Ten sessions flooding one page must not keep ten sessions' worth in flight: the page's sessions
// share one bound, and one that owes less than a fair share is never kept out by the others.
TEST(OutputFlow, SessionsOfOnePageShareItsBound) {
  OutputFlow flow(/*bound=*/80, /*page_bound=*/100, /*share=*/20);
  const auto a = flow.connect("page-a");
  flow.connect("page-b");
  for (const char* s : {"s1", "s2", "s3"}) flow.claim(s, "page-a", {});
  flow.claim("other", "page-b", {});

  flow.charge("s1", 80);
  EXPECT_FALSE(flow.wait_for_room("s1", 0ms)) << "a session's own bound still holds";
  flow.charge("s2", 30);
  EXPECT_FALSE(flow.wait_for_room("s2", 0ms)) << "the page owes 110 of 100";
  EXPECT_TRUE(flow.wait_for_room("s3", 0ms)) << "owes nothing yet: its share is free";
  flow.charge("s3", 20);
  EXPECT_FALSE(flow.wait_for_room("s3", 0ms)) << "its share is used up";
  flow.charge("other", 60);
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

// A session that ends or moves to a new connection takes its debt out of the page's.
TEST(OutputFlow, APageBoundForgetsEndedSessionsAndOldConnections) {
  OutputFlow flow(/*bound=*/100, /*page_bound=*/100, /*share=*/10);
  const auto a = flow.connect("page");
  flow.claim("s1", "page", {});
  flow.claim("s2", "page", {});
  flow.charge("s1", 100);
  flow.charge("s2", 10);
  EXPECT_FALSE(flow.wait_for_room("s2", 0ms));
  flow.forget("s1");
  EXPECT_TRUE(flow.wait_for_room("s2", 0ms));

  flow.claim("s1", "page", {});
  flow.charge("s1", 95);
  EXPECT_FALSE(flow.wait_for_room("s2", 0ms));
  const auto a2 = flow.connect("page");
  EXPECT_TRUE(flow.wait_for_room("s2", 0ms));
  EXPECT_EQ(flow.charge("s2", 50), a2);
  EXPECT_TRUE(flow.wait_for_room("s1", 0ms)) << "s1's debt went with the old connection";
  flow.ack(a, "s1", 95);  // late, from the old connection: changes nothing
  EXPECT_EQ(flow.charge("s1", 60), a2);
  EXPECT_FALSE(flow.wait_for_room("s2", 0ms));
}

TEST(OutputFlow, SessionsOfNoPageGoEverywhereAndAreNeverHeldBack) {
  OutputFlow flow(100);
  flow.connect("page");
  EXPECT_EQ(flow.charge("free", 1000), OutputFlow::kEveryPage);
  EXPECT_TRUE(flow.wait_for_room("free", 0ms));
  flow.claim("free2", "", {});  // a call from no page
  EXPECT_EQ(flow.charge("free2", 1000), OutputFlow::kEveryPage);
}

TEST(OutputFlow, ConnectionsWithoutAPageIdArePagesOfTheirOwn) {
  OutputFlow flow(100);
  const auto a = flow.connect("");
  const auto b = flow.connect("");
  EXPECT_NE(flow.page_of(a), flow.page_of(b));
  EXPECT_NE(flow.page_of(a), "");
  flow.claim("s", flow.page_of(a), {});
  EXPECT_EQ(flow.charge("s", 1), a);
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
  ASSERT_TRUE(sink.flow.disconnect(c1).has_value());
  sink.output({"s", "b中"});
  sink.output({"s", "c"});
  sink.release_held("s");
  ASSERT_EQ(sink.sent.size(), 1u) << "nobody to send it to yet";

  // Back with newer output: one event, the held part first.
  const auto c2 = sink.flow.connect("page");
  sink.output({"s", "d"});
  expect_sent(2, c2, "b中cd", 4);

  // Back while the session is quiet: its thread releases what it holds, once.
  ASSERT_TRUE(sink.flow.disconnect(c2).has_value());
  sink.output({"s", "x"});
  const auto c3 = sink.flow.connect("page");
  sink.release_held("s");
  sink.release_held("s");
  expect_sent(3, c3, "x", 1);

  // A session that ends while its page is away leaves nothing behind.
  ASSERT_TRUE(sink.flow.disconnect(c3).has_value());
  sink.output({"s", "late"});
  sink.flow.forget("s");
  sink.flow.connect("page");
  sink.release_held("s");
  EXPECT_EQ(sink.sent.size(), 3u);
}
