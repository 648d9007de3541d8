/*
 * Checks the way from a raw JSON call to a command's answer. convert_args holds the arguments
 * against a table of specs and yields either typed values or an error naming the command and the
 * failing key. Dispatcher runs that conversion before a command's body, then runs the body on the
 * calling thread or on a TaskPool worker, and answers through a callback. The worker tests guard
 * what callback and test share with a mutex and wait on a condition variable.
 */
#include <gtest/gtest.h>

#include "commands/args.h"
#include "commands/dispatcher.h"

using quon::ArgType;
using quon::Json;

namespace {
// The order matters: keys are checked in this order, so a call without sessionId and with cols at
// -1 is refused for sessionId.
const std::vector<quon::ArgSpec> kResize = {
    {"sessionId", ArgType::Text}, {"cols", ArgType::SmallInt}, {"rows", ArgType::SmallInt}};

// Turns both outcomes into one string, so the table can hold accepted and refused calls alike.
std::string reject(const char* raw) {
  auto r = quon::convert_args("ssh_resize", kResize, Json::parse(raw));
  return r.ok() ? std::string("<accepted>") : r.error();
}
}  // namespace

TEST(Args, ConversionTable) {
  struct Case {
    const char* raw;
    const char* expect;  // a prefix of the failure, or "<accepted>"
  } cases[] = {
      {R"({"sessionId":"s","cols":80,"rows":24})", "<accepted>"},
      {R"({"sessionId":"s","cols":0,"rows":65535})", "<accepted>"},
      {R"({"sessionId":"s","cols":80,"rows":24,"extra":true})", "<accepted>"},
      {R"({"sessionId":"s","cols":-1,"rows":24})",
       "invalid args `cols` for command `ssh_resize`: invalid value: integer `-1`, expected u16"},
      {R"({"sessionId":"s","cols":70000,"rows":24})",
       "invalid args `cols` for command `ssh_resize`: invalid value: integer `70000`"},
      {R"({"sessionId":"s","cols":1.5,"rows":24})",
       "invalid args `cols` for command `ssh_resize`: invalid type: floating point"},
      {R"({"sessionId":"s","cols":"22","rows":24})",
       "invalid args `cols` for command `ssh_resize`: invalid type: string \"22\""},
      {R"({"sessionId":null,"cols":1,"rows":1})",
       "invalid args `sessionId` for command `ssh_resize`: invalid type: null, expected a string"},
      {R"({"cols":1,"rows":1})",
       "invalid args `sessionId` for command `ssh_resize`: command ssh_resize missing required key "
       "sessionId"},
      {R"({"session_id":"s","cols":1,"rows":1})",
       "invalid args `sessionId` for command `ssh_resize`: command ssh_resize missing required key "
       "sessionId"},
      {R"({"args":{"sessionId":"s","cols":1,"rows":1}})",
       "invalid args `sessionId` for command `ssh_resize`: command ssh_resize missing required key "
       "sessionId"},
      // The first failing key in table order decides.
      {R"({"cols":-1})", "invalid args `sessionId`"},
  };
  for (const auto& c : cases) {
    std::string got = reject(c.raw);
    // rfind with position 0 can match only at the start, so this is a prefix test: a row may leave
    // out the end of a long message.
    EXPECT_EQ(got.rfind(c.expect, 0), 0u) << c.raw << " -> " << got;
  }
}

TEST(Args, OptionalTextNullAndMissingMeanNone) {
  std::vector<quon::ArgSpec> spec = {{"workingDir", ArgType::OptionalText}};
  for (const char* raw : {R"({})", R"({"workingDir":null})"}) {
    auto r = quon::convert_args("local_terminal_open", spec, Json::parse(raw));
    ASSERT_TRUE(r.ok()) << raw;
    // A missing key and an explicit null must look the same to the command.
    EXPECT_FALSE(r->opt_text("workingDir").has_value());
  }
  // Optional covers absence only; a value of the wrong type is still refused.
  auto bad = quon::convert_args("local_terminal_open", spec, Json::parse(R"({"workingDir":3})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("invalid args `workingDir`"), std::string::npos);
}

TEST(Args, TextListRejectsNonStrings) {
  std::vector<quon::ArgSpec> spec = {{"paths", ArgType::TextList}};
  auto ok =
      quon::convert_args("expand_upload_sources", spec, Json::parse(R"({"paths":["/a","/b"]})"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->texts("paths"), (std::vector<std::string>{"/a", "/b"}));
  // One wrong element refuses the whole list instead of being dropped, and below, a lone string is
  // not taken as a list of one.
  EXPECT_FALSE(
      quon::convert_args("expand_upload_sources", spec, Json::parse(R"({"paths":["/a",1]})")).ok());
  EXPECT_FALSE(
      quon::convert_args("expand_upload_sources", spec, Json::parse(R"({"paths":"/a"})")).ok());
}

TEST(Dispatcher, BodyDoesNotRunOnRejectedArguments) {
  quon::TaskPool pool(1);
  quon::CommandTable t;
  int runs = 0;
  t.add({"ssh_close",
         {{"sessionId", ArgType::Text}},
         quon::RunsOn::UiThread,
         [&](const quon::Args&) -> quon::CommandOutcome {
           ++runs;
           return Json(nullptr);
         }});
  quon::Dispatcher d(std::move(t), pool);
  // Starts as true, so the check below fails if the callback is not called.
  bool ok = true;
  Json value;
  // The return value says only that the command exists. The refused arguments are reported through
  // the callback, which has run by the time dispatch returns, so no wait is needed.
  ASSERT_TRUE(d.dispatch("ssh_close", Json::parse(R"({"session_id":"x"})"),
                         [&](bool o, Json v) { ok = o, value = v; }));
  EXPECT_FALSE(ok);
  EXPECT_EQ(value.get<std::string>(),
            "invalid args `sessionId` for command `ssh_close`: command ssh_close missing required "
            "key sessionId");
  EXPECT_EQ(runs, 0);
  EXPECT_FALSE(d.dispatch("no_such_command", Json::object(), [](bool, Json) {}));
}

TEST(Dispatcher, WorkerCommandAnswersFromThePool) {
  quon::TaskPool pool(2);
  quon::CommandTable t;
  t.add({"slow", {}, quon::RunsOn::Worker, [](const quon::Args&) -> quon::CommandOutcome {
           return quon::fail(std::string("boom"));
         }});
  quon::Dispatcher d(std::move(t), pool);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Json> got;
  d.dispatch("slow", Json::object(), [&](bool ok, Json v) {
    // The callback runs on a pool thread while the test waits, so the result is written under the
    // mutex.
    std::lock_guard lk(mu);
    EXPECT_FALSE(ok);
    got = v;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  // The predicate also covers an answer that arrives before the wait begins.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return got.has_value(); }));
  EXPECT_EQ(*got, Json("boom"));
}

TEST(Dispatcher, WorkerCommandsNeverQueueBehindFourLongOnes) {
  quon::TaskPool pool(4);
  quon::CommandTable t;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int long_running = 0;
  t.add({"long", {}, quon::RunsOn::Worker, [&](const quon::Args&) -> quon::CommandOutcome {
           std::unique_lock lk(mu);
           ++long_running;
           cv.notify_all();
           // Keeps its worker blocked until the test sets release, so the long commands cannot
           // finish early and make room.
           cv.wait(lk, [&] { return release; });
           return Json(nullptr);
         }});
  t.add({"quick", {}, quon::RunsOn::Worker, [](const quon::Args&) -> quon::CommandOutcome {
           return Json("listed");
         }});
  quon::Dispatcher d(std::move(t), pool);
  // Six long commands against a pool made with 4: a fixed set of four threads would leave two of
  // them, and the quick one, waiting.
  for (int i = 0; i < 6; ++i) d.dispatch("long", Json::object(), [](bool, Json) {});
  std::optional<Json> got;
  d.dispatch("quick", Json::object(), [&](bool, Json v) {
    std::lock_guard lk(mu);
    got = v;
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    // Both conditions must hold at once: quick has answered while all six long commands are inside
    // their bodies, none of them released yet.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10),
                            [&] { return got.has_value() && long_running == 6; }));
    EXPECT_EQ(*got, Json("listed"));
    release = true;
  }
  // Sent after the lock is given up, since each woken body needs the mutex to see release.
  cv.notify_all();
  // The long bodies use mu, cv and release by reference, so they have to finish before these
  // locals go.
  EXPECT_TRUE(pool.wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}
