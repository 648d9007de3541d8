#include <gtest/gtest.h>

#include <thread>

#include "events/output_flow.h"

using namespace std::chrono_literals;
using quon::OutputFlow;

TEST(OutputFlow, Utf16Units) {
  EXPECT_EQ(OutputFlow::utf16_units("abc"), 3u);
  EXPECT_EQ(OutputFlow::utf16_units("中文"), 2u);
  EXPECT_EQ(OutputFlow::utf16_units("\xF0\x9F\x98\x80"), 2u);  // one emoji, a surrogate pair
}

TEST(OutputFlow, ReaderWaitsOverTheBoundUntilAcknowledged) {
  OutputFlow flow(100);
  flow.page_attached();
  flow.sent("s", 150);
  EXPECT_FALSE(flow.wait_for_room("s", 10ms));
  EXPECT_TRUE(flow.wait_for_room("other", 10ms));
  std::thread acker([&] {
    std::this_thread::sleep_for(20ms);
    flow.ack("s", 100);
  });
  EXPECT_TRUE(flow.wait_for_room("s", 5s));
  acker.join();
  EXPECT_EQ(flow.unacknowledged("s"), 50u);
}

TEST(OutputFlow, NoPageMeansNoStall) {
  OutputFlow flow(100);
  flow.sent("s", 1000);  // nobody attached: not counted
  EXPECT_TRUE(flow.wait_for_room("s", 0ms));
  flow.page_attached();
  flow.sent("s", 1000);
  EXPECT_FALSE(flow.wait_for_room("s", 0ms));
  flow.page_detached();  // the tab was closed
  EXPECT_TRUE(flow.wait_for_room("s", 0ms));
  flow.page_attached();  // a reloaded page starts from nothing
  EXPECT_TRUE(flow.wait_for_room("s", 0ms));
  flow.ack("s", 5000);   // late acks for old output never go below zero
  EXPECT_EQ(flow.unacknowledged("s"), 0u);
}
