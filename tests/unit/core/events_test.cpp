/*
 * Pins the JSON the page receives for events. Each event struct goes through to_json and is
 * compared as text, and emitDebug is run against a sink that records names and payloads in memory.
 */
#include <gtest/gtest.h>

#include "events/events.h"

using quon::Json;

namespace {
// Stands in for the page and keeps the events in the order they were emitted, which lets the test
// below tell its two calls apart by index.
struct RecordingSink : quon::EventSink {
  std::vector<std::pair<std::string, Json>> seen;
  void emit(std::string_view name, Json payload) override {
    // The name is copied, as a string_view does not own the characters it shows.
    seen.emplace_back(std::string(name), std::move(payload));
  }
};
}  // namespace

TEST(Events, PayloadsKeepKeyOrderAndNulls) {
  struct Case {
    Json payload;
    const char* text;
  } cases[] = {
      {quon::to_json(quon::OutputEvent{"s1", "hi"}), R"({"sessionId":"s1","data":"hi"})"},
      {quon::to_json(quon::StatusEvent{"s1", "connected", {}, {}}),
       R"({"sessionId":"s1","status":"connected","code":null,"message":null})"},
      {quon::to_json(quon::StatusEvent{"s1", "error", "AUTH_FAILED", "账号或密码不正确"}),
       R"({"sessionId":"s1","status":"error","code":"AUTH_FAILED","message":"账号或密码不正确"})"},
      {quon::to_json(quon::UploadProgressEvent{
           "s", "t", "a.txt", "/l/a.txt", "/tmp/x", 65536, 200000, "progress", {}}),
       R"({"sessionId":"s","transferId":"t","fileName":"a.txt","localPath":"/l/a.txt","remotePath":"/tmp/x","bytesSent":65536,"totalBytes":200000,"status":"progress","message":null})"},
      {quon::to_json(quon::DownloadProgressEvent{"s", "t", "/r", "/l", 1, 2, "extracting", "x"}),
       R"({"sessionId":"s","transferId":"t","remotePath":"/r","localPath":"/l","bytesReceived":1,"totalBytes":2,"status":"extracting","message":"x"})"},
      {quon::to_json(quon::DebugRecord{0, "local.resize", "m", {}, {}}),
       R"({"tsMs":0,"scope":"local.resize","message":"m","sessionId":null,"serverId":null})"},
  };
  // Comparing the dumped text checks the key order too, and that an empty optional is written as
  // null rather than left out.
  for (const auto& c : cases) EXPECT_EQ(c.payload.dump(), c.text);
}

TEST(Events, EmitDebugStampsTimeAndNullIds) {
  RecordingSink sink;
  // Read before the calls, so the stamped time can be equal or later but not earlier.
  auto before = quon::now_unix_ms();
  quon::emitDebug(sink, "ssh.connect", "hello");
  quon::emitDebug(sink, "ssh.run", "x", std::string("sid"), std::string("srv"));
  // Stops the test here if an event is missing, as the lines below index into the list.
  ASSERT_EQ(sink.seen.size(), 2u);
  EXPECT_EQ(sink.seen[0].first, "app-debug");
  EXPECT_GE(sink.seen[0].second["tsMs"].get<std::uint64_t>(), before);
  EXPECT_TRUE(sink.seen[0].second["sessionId"].is_null());
  EXPECT_TRUE(sink.seen[0].second["serverId"].is_null());
  EXPECT_EQ(sink.seen[1].second["sessionId"], "sid");
  EXPECT_EQ(sink.seen[1].second["serverId"], "srv");
}
