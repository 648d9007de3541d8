// The terminal session's own rules against a recording fake pty: pacing on a clock the test
// steps, input the terminal does not take yet, back-pressure from a lagging page, the end of a
// run. The same engine against a real pty: terminal_pty_test.cpp.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "flow/output_gate.h"
#include "harness/recording_sink.h"
#include "terminal/terminal_session.h"
#include "terminal/utf8_stream.h"
#include "unit/terminal/fake_terminal.h"

using namespace std::chrono_literals;
using quon::AppError;
using quon::AppResult;
using quon::TerminalChannel;
using quon::TerminalSession;
using quon::test::FakeTerminal;
using quon::test::RecordingSink;
using quon::test::SteppedClock;
using Strings = std::vector<std::string>;

TEST(Utf8Stream, CharactersSplitAcrossReadsArriveWholeAndRealFaultsStillShow) {
  const std::string rep = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::string expect;
  } cases[] = {
      {"three-byte character split 1|2",
       {"a\xE4",
        "\xB8\xAD"
        "b"},
       "a\xE4\xB8\xAD"
       "b"},
      {"three-byte character one byte per read", {"\xE4", "\xB8", "\xAD"}, "\xE4\xB8\xAD"},
      {"four-byte character split 2|2", {"\xF0\x9F", "\x98\x80"}, "\xF0\x9F\x98\x80"},
      {"an invalid byte is replaced at once", {"x\xFFy"}, "x" + rep + "y"},
      {"a stray continuation byte", {"\x80", "ok"}, rep + "ok"},
      {"a character cut off by the end of the stream", {"a\xE4\xB8"}, "a" + rep},
      {"a lead byte followed by a non-continuation", {"\xE4", "A"}, rep + "A"},
  };
  for (const auto& c : cases) {
    quon::Utf8Stream s;
    std::string out;
    for (const auto& r : c.reads) out += s.push(r);
    out += s.finish();
    EXPECT_EQ(out, c.expect) << c.name;
  }
}

namespace {

// Records what the engine asked of it; ends with the child when told so. The session may call it
// from its own thread while the test looks.
class Probe final : public quon::TerminalPolicy {
 public:
  explicit Probe(bool ends_with_child) : ends_(ends_with_child) {}

  void resized(std::uint16_t, std::uint16_t) override {}
  void close_requested() override {
    std::lock_guard lk(mu_);
    ++closes_;
  }
  std::optional<AppResult<void>> output(const std::string& chunk, quon::TerminalIo&) override {
    std::lock_guard lk(mu_);
    outputs_.push_back(chunk);
    return std::nullopt;
  }
  void typed(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    typed_.emplace_back(bytes);
  }
  bool ends_with_child() const override { return ends_; }
  AppResult<void> exited(std::uint32_t code) override {
    if (code == 0) return {};
    return quon::fail(AppError::coded("EXIT", std::to_string(code)));
  }

  Strings outputs() const {
    std::lock_guard lk(mu_);
    return outputs_;
  }
  Strings typed() const {
    std::lock_guard lk(mu_);
    return typed_;
  }
  int closes() const {
    std::lock_guard lk(mu_);
    return closes_;
  }

 private:
  const bool ends_;
  mutable std::mutex mu_;
  Strings outputs_;
  Strings typed_;
  int closes_ = 0;
};

quon::TerminalLaunch fake_launch() {
  quon::TerminalLaunch l;
  l.command.program = "fake";
  l.open_failed = "open failed: ";
  l.spawn_failed = "spawn failed: ";
  l.reader_failed = "reader failed: ";
  l.writer_failed = "writer failed: ";
  return l;
}

quon::PtyOpener opener(FakeTerminal& term) {
  return [&term](quon::platform::PtySize) -> AppResult<std::unique_ptr<quon::platform::Pty>> {
    if (term.fail_step == "open") return quon::fail(AppError::os(24));
    return term.make_pty();
  };
}

Strings outputs_of(const RecordingSink& sink) {
  Strings out;
  for (const auto& e : sink.events()) {
    if (e.name == "ssh-output") out.push_back(e.payload["data"].get<std::string>());
  }
  return out;
}

// A session stepped turn by turn on the test's thread, on a clock that moves only when the test
// moves it or a turn has nothing to wait for but its deadline.
struct Stepped {
  explicit Stepped(bool ends_with_child = false) : policy(ends_with_child) {}

  SteppedClock clock;
  FakeTerminal term{&clock};
  RecordingSink sink;
  TerminalChannel channel;
  quon::TerminalLaunch launch = fake_launch();
  Probe policy;
  std::optional<TerminalSession> session;

  void start() {
    session.emplace(sink, sink.flow, "sid", channel, launch, policy, clock);
    ASSERT_TRUE(session->start(opener(term)).ok());
  }
  // One read's worth of output, queued for the session before this returns.
  void feed(std::string chunk) {
    term.feed(std::move(chunk));
    ASSERT_TRUE(term.wait_reader_idle());
  }
  std::optional<AppResult<void>> step() { return session->step(); }
  // Turns until one ends the run; a run that does not end fails the test. The reader is a thread
  // of its own: what it still has to deliver (the end of the stream) may take a moment to reach
  // the channel, while a turn with nothing to wait for ends at once.
  AppResult<void> finish() {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto r = step()) return std::move(*r);
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the run did not end";
    return {};
  }
  Strings outputs() const { return outputs_of(sink); }
};

}  // namespace

TEST(TerminalSession, FirstOutputAfterAQuietMomentLeavesAtOnceAndAStreamIsGatheredUntilDue) {
  Stepped s;
  s.launch.pacing.quiet = 4ms;
  s.launch.pacing.gather = 6ms;
  s.start();
  const auto t0 = s.clock.now();

  s.feed("a");
  ASSERT_FALSE(s.step());
  EXPECT_EQ(s.outputs(), Strings{"a"}) << "the first output leaves at once";
  EXPECT_EQ(s.clock.now(), t0) << "without any wait";

  s.feed("b");
  s.feed("c");
  ASSERT_FALSE(s.step());
  ASSERT_FALSE(s.step());
  EXPECT_EQ(s.outputs(), Strings{"a"}) << "output right after output is gathered";
  ASSERT_FALSE(s.step());
  EXPECT_EQ(s.outputs(), (Strings{"a", "bc"})) << "one event when the batch is due";
  EXPECT_EQ(s.clock.now(), t0 + s.launch.pacing.gather)
      << "the turn waited until the batch was due, and no longer";

  s.clock.advance(s.launch.pacing.quiet);
  s.feed("d");
  ASSERT_FALSE(s.step());
  EXPECT_EQ(s.outputs(), (Strings{"a", "bc", "d"})) << "after a quiet moment, at once again";
  EXPECT_EQ(s.policy.outputs(), s.outputs()) << "the policy sees each event as it leaves";
}

TEST(TerminalSession, ABatchLeavesAtItsCapAndAChunkIsNeverSplit) {
  Stepped s;
  s.launch.pacing.cap = 8;
  s.start();
  s.feed("0");
  ASSERT_FALSE(s.step());
  const auto t0 = s.clock.now();

  struct Turn {
    const char* fed;  // nullptr: nothing new
    Strings then;     // every event so far
  } turns[] = {
      {"12345", {"0"}},
      {"678", {"0", "12345678"}},                         // exactly the cap: leaves at once
      {"9abcdefghij", {"0", "12345678", "9abcdefghij"}},  // one chunk past the cap goes whole
      {"xy", {"0", "12345678", "9abcdefghij"}},
      {"zzzzzzz", {"0", "12345678", "9abcdefghij", "xy"}},  // would pass the cap: xy goes first
      {nullptr, {"0", "12345678", "9abcdefghij", "xy", "zzzzzzz"}},
  };
  for (const auto& t : turns) {
    SCOPED_TRACE(t.fed ? t.fed : "(nothing)");
    if (t.fed) s.feed(t.fed);
    ASSERT_FALSE(s.step());
    EXPECT_EQ(s.outputs(), t.then);
  }
  EXPECT_EQ(s.clock.now(), t0 + s.launch.pacing.gather) << "only the last turn waited";
}

TEST(TerminalSession, InputTheTerminalDoesNotTakeWaitsForItAWholeTurnNotAShortRetry) {
  Stepped s;
  s.term.set_input_room(5);
  s.start();
  const auto t0 = s.clock.now();
  s.channel.push_input("hello ");
  s.channel.push_input("world");
  ASSERT_FALSE(s.step());
  EXPECT_EQ(s.policy.typed(), (Strings{"hello ", "world"}));
  s.term.inspect([&] {
    EXPECT_EQ(s.term.written, "hello");
    ASSERT_EQ(s.term.writable_limits.size(), 1u) << "the turn waited for the terminal";
    EXPECT_EQ(s.term.writable_limits[0], TerminalSession::kIdleTurn);
  });
  EXPECT_EQ(s.clock.now(), t0 + TerminalSession::kIdleTurn);

  s.term.set_input_room(3);
  ASSERT_FALSE(s.step());
  s.term.set_input_room(FakeTerminal::kUnlimited);
  ASSERT_FALSE(s.step());
  s.term.inspect([&] {
    EXPECT_EQ(s.term.written, "hello world") << "in order, as the terminal took it";
    EXPECT_EQ(s.term.writable_waits, 2u) << "no wait for the terminal once nothing waits";
  });
}

// The session waits for the terminal to take input again, and nothing else but the channel ends
// that wait: input typed meanwhile is taken at once and goes after what waits.
TEST(TerminalSession, InputTypedWhileEarlierInputWaitsIsTakenAtOnceAndKeepsItsPlace) {
  FakeTerminal term;
  term.unbounded_waits = true;  // only the channel or the terminal can end a wait for it
  term.set_input_room(0);
  RecordingSink sink;
  TerminalChannel channel;
  const auto launch = fake_launch();
  Probe policy(false);
  auto done = std::async(std::launch::async, [&] {
    return TerminalSession(sink, sink.flow, "sid", channel, launch, policy).run(opener(term));
  });
  struct CloseOnExit {
    TerminalChannel& ch;
    ~CloseOnExit() { ch.request_close(); }
  } close_on_exit{channel};

  channel.push_input("abc");
  ASSERT_TRUE(term.wait([&] { return term.writable_waits == 1; }, 30s));
  channel.push_input("def");
  ASSERT_TRUE(term.wait([&] { return term.writable_waits == 2; }, 30s))
      << "the new input did not end the wait";
  term.inspect([&] {
    EXPECT_EQ(term.wakes, 1u);
    EXPECT_EQ(term.written, "");
  });
  term.set_input_room(FakeTerminal::kUnlimited);
  EXPECT_TRUE(term.wait([&] { return term.written == "abcdef"; }, 30s)) << "the rest never went";

  channel.request_close();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(policy.typed(), (Strings{"abc", "def"}));
}

namespace {

// The flow's gate, telling when the reader has to wait at it and why it left.
class WatchedGate final : public quon::OutputGate {
 public:
  explicit WatchedGate(quon::OutputFlow& flow) : flow_(flow) {}
  bool wait_for_room(const std::string& id, std::stop_token stop) override {
    if (flow_.wait_for_room(id, 0ms)) return !stop.stop_requested();
    {
      std::lock_guard lk(mu_);
      ++blocked_;
    }
    cv_.notify_all();
    const bool room = flow_.wait_for_room(id, stop);
    {
      std::lock_guard lk(mu_);
      if (!room) ++stopped_;
      --blocked_;
      ++released_;
    }
    cv_.notify_all();
    return room;
  }
  void forget(const std::string& id) override { flow_.forget(id); }

  // Waits until the reader waits at the gate for the `n`th time.
  bool wait_blocked(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return blocked_ > 0 && released_ == n - 1; });
  }
  int stopped() const {
    std::lock_guard lk(mu_);
    return stopped_;
  }

 private:
  quon::OutputFlow& flow_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int blocked_ = 0;
  int released_ = 0;
  int stopped_ = 0;
};

}  // namespace

TEST(TerminalSession, ALaggingPageStopsTheReadingUntilItAcknowledgesAndACloseStillEndsTheRun) {
  FakeTerminal term;
  constexpr std::size_t kRead = 4096;
  term.flood(kRead);
  RecordingSink sink;
  const auto page = sink.flow.connect("page");  // acknowledges only when the test says so
  sink.flow.claim("sid", "page", {});
  WatchedGate gate(sink.flow);
  TerminalChannel channel;
  const auto launch = fake_launch();
  Probe policy(false);
  auto done = std::async(std::launch::async, [&] {
    return TerminalSession(sink, gate, "sid", channel, launch, policy).run(opener(term));
  });
  struct CloseOnExit {
    TerminalChannel& ch;
    ~CloseOnExit() { ch.request_close(); }
  } close_on_exit{channel};

  ASSERT_TRUE(gate.wait_blocked(1));
  const auto read = term.inspect([&] { return term.bytes_read; });
  // A lone session of a page stops at the lower of its own bound and its page's. Past that only
  // what was read already may still go out: the chunks queued for the session thread, the one
  // batch it gathers, and the read in the reader's hands.
  const auto bound = std::min(quon::OutputFlow::kDefaultBound, quon::OutputFlow::kDefaultPageBound);
  EXPECT_LT(read, bound + (TerminalChannel::kMaxQueuedChunks + 2) * kRead + launch.pacing.cap);

  channel.push_resize(90, 20);
  ASSERT_TRUE(term.wait([&] { return !term.resizes.empty(); }, 30s))
      << "a resize reaches the terminal of a session that is held back";
  term.inspect([&] {
    EXPECT_EQ(term.resizes[0].cols, 90);
    EXPECT_EQ(term.bytes_read, read) << "read while the page lagged";
  });

  sink.flow.ack(page, "sid", sink.flow.unacknowledged("sid"));
  ASSERT_TRUE(term.wait([&] { return term.bytes_read > read; }, 30s))
      << "an acknowledgement did not let the reading go on";
  ASSERT_TRUE(gate.wait_blocked(2));

  channel.request_close();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  EXPECT_EQ(gate.stopped(), 1) << "the reader left the gate for the close, not for room";
  EXPECT_EQ(sink.flow.unacknowledged("sid"), 0u) << "the session's count is forgotten";
}

TEST(TerminalSession, TheChildsEndDecidesTheResultOnceItsLastOutputIsOut) {
  struct Case {
    const char* name;
    std::string last_words;
    std::optional<std::uint32_t> exit;
    bool stream_ends;
    std::string code;  // the result's error text; empty: success
  } cases[] = {
      {"exits as its output ends", "bye", 3, true, "3"},
      {"ended by a signal", "", 137, true, "137"},
      {"exits while a grandchild keeps the terminal open", "bye", 4, false, "4"},
      {"its output ends and it lives on", "bye", std::nullopt, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stepped s(/*ends_with_child=*/true);
    s.start();
    if (!c.last_words.empty()) s.feed(c.last_words);
    if (c.exit) s.term.exit(*c.exit);
    if (c.stream_ends) s.term.end_stream();
    const auto t0 = s.clock.now();
    auto r = s.finish();
    if (c.code.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().display();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), c.code);
    }
    EXPECT_EQ(s.outputs(), c.last_words.empty() ? Strings{} : Strings{c.last_words})
        << "the last output leaves before the end";
    EXPECT_EQ(s.policy.outputs(), s.outputs());
    if (!c.stream_ends) {
      EXPECT_EQ(s.clock.now(), t0 + TerminalSession::kDrainAfterExit)
          << "a terminal that stays open is waited for a moment only";
    }
    if (!c.exit) {
      s.term.inspect(
          [&] { EXPECT_EQ(s.term.exit_waits, std::vector{TerminalSession::kExitAfterStreamEnd}); });
    }
  }
}

TEST(TerminalSession, ACloseSendsWhatWasGatheredPastThePolicyAndEndsTheChild) {
  Stepped s(/*ends_with_child=*/true);
  s.start();
  s.feed("a");
  ASSERT_FALSE(s.step());
  s.feed("b");
  ASSERT_FALSE(s.step());
  s.channel.request_close();
  auto r = s.step();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(s.outputs(), (Strings{"a", "b"}));
  EXPECT_EQ(s.policy.outputs(), Strings{"a"}) << "the policy has no say after a close";
  EXPECT_EQ(s.policy.closes(), 1);
  s.session->teardown();
  s.term.inspect([&] { EXPECT_TRUE(s.term.killed && s.term.waited); });
  EXPECT_FALSE(s.channel.push_input("x")) << "commands are refused once the session is over";
}

TEST(TerminalSession, EachStartStepFailsWithItsOwnTextAndLeavesNoChildBehind) {
  struct Case {
    std::string step;
    std::string expect;
    bool child_started;
  } cases[] = {
      {"refuse", "refused", false},
      {"open", "open failed: " + AppError::os(24).text(), false},
      {"spawn", "spawn failed: " + AppError::os(2).text(), false},
      {"reader", "reader failed: " + AppError::os(24).text(), true},
      {"writer", "writer failed: " + AppError::os(24).text(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    FakeTerminal term;
    term.fail_step = c.step;
    bool opened = false;
    quon::PtyOpener open = [&](quon::platform::PtySize size) {
      opened = true;
      return opener(term)(size);
    };
    auto launch = fake_launch();
    if (c.step == "refuse") launch.refuse = AppError::ssh("refused");
    RecordingSink sink;
    TerminalChannel channel;
    Probe policy(true);
    auto r = TerminalSession(sink, sink.flow, "sid", channel, launch, policy).run(open);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "ssh error: " + c.expect);
    EXPECT_EQ(opened, c.step != "refuse") << "a refused launch opens nothing";
    term.inspect([&] { EXPECT_EQ(term.waited, c.child_started) << "a child left unreaped"; });
    EXPECT_FALSE(channel.push_input("x")) << "commands still taken after a failed start";
    EXPECT_TRUE(sink.events().empty()) << "nothing is emitted by a run that never started";
  }
}
