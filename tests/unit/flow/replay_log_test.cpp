#include "flow/replay_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using quon::OutputPiece;
using quon::ReplayLog;

namespace {

OutputPiece text(std::string t) {
  OutputPiece p;
  p.units = 0;
  for (unsigned char c : t) {
    if ((c & 0xC0) != 0x80) ++p.units;
    if (c >= 0xF0) ++p.units;
  }
  p.text = std::move(t);
  return p;
}

OutputPiece status(const char* s) {
  OutputPiece p;
  p.status = quon::Json{{"status", s}};
  return p;
}

// "text@position" for output, "#status" for a status.
std::vector<std::string> lines(const std::vector<OutputPiece>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    if (p.status) {
      out.emplace_back("#");
      out.back() += (*p.status)["status"].get<std::string>();
    } else {
      out.push_back(p.text + "@" + (p.position ? std::to_string(*p.position) : "-"));
    }
  }
  return out;
}

using Lines = std::vector<std::string>;

}  // namespace

// What a page that can come back may have lost goes again in the order it happened, followed by
// what waited for it; a status counts as arrived once output sent after it is acknowledged.
TEST(ReplayLog, WhatWasNotAcknowledgedGoesAgainFirstAndInOrderWithItsStatuses) {
  ReplayLog log(/*keeps=*/true);
  EXPECT_EQ(lines(log.flush(false, status("connecting"))), Lines{"#connecting"});
  EXPECT_EQ(lines(log.flush(false, text("hello"))), Lines{"hello@0"});
  EXPECT_EQ(lines(log.flush(false, status("connected"))), Lines{"#connected"});
  EXPECT_EQ(lines(log.flush(false, text("$ "))), Lines{"$ @5"});
  log.acknowledged(5);  // "hello": what came before it arrived; "connected" may not have
  EXPECT_EQ(log.kept_units(), 2u);

  // The page is away: what happens meanwhile waits, output joining output.
  log.hold(text("by"));
  log.hold(text("e"));
  log.hold(status("disconnected"));
  EXPECT_TRUE(log.has_waiting());

  EXPECT_EQ(lines(log.flush(/*again=*/true, std::nullopt)),
            (Lines{"#connected", "$ bye@5", "#disconnected"}));
  EXPECT_FALSE(log.has_waiting());
  log.acknowledged(5);
  EXPECT_EQ(lines(log.flush(true, std::nullopt)), Lines{"#disconnected"})
      << "a status with no output after it is never known to have arrived";
  EXPECT_FALSE(log.empty());
}

// A script may acknowledge half of a surrogate pair; the character then goes again whole.
TEST(ReplayLog, WhatGoesAgainStartsWhereTheAcknowledgementsEndButNeverInsideACharacter) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two units
  struct Case {
    std::uint64_t acked;
    Lines again;
  } cases[] = {
      {0, {"a" + emoji + "b@0"}}, {1, {emoji + "b@1"}}, {2, {emoji + "b@1"}}, {3, {"b@3"}}, {4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acked);
    ReplayLog log(true);
    log.flush(false, text("a" + emoji + "b"));
    log.acknowledged(c.acked);
    EXPECT_EQ(lines(log.flush(true, std::nullopt)), c.again);
  }
}

TEST(ReplayLog, APageThatCannotComeBackIsSentNothingAgainButWhatWaitedStillWaits) {
  ReplayLog log(/*keeps=*/false);
  EXPECT_EQ(lines(log.flush(false, text("one"))), Lines{"one@-"}) << "no positions";
  EXPECT_TRUE(log.empty());
  log.hold(text("two"));
  log.hold(text("three"));
  EXPECT_EQ(log.kept_units(), 8u);
  EXPECT_EQ(lines(log.flush(true, text("!"))), Lines{"twothree!@-"});
  EXPECT_TRUE(log.empty());
}

TEST(ReplayLog, StatusesAreNumberedInTheirSession) {
  ReplayLog log(true);
  EXPECT_EQ(log.number_status(), 1u);
  EXPECT_EQ(log.number_status(), 2u);
}
