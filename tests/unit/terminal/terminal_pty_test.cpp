// The terminal session against a real pty and real programs: the end of the stream (EIO), the
// child's descriptors and exit codes, floods, input larger than the terminal takes at once. Its
// rules on their own, on a fake pty: terminal_session_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>

#include "harness/recording_sink.h"
#include "terminal/terminal_session.h"

using namespace std::chrono_literals;
using quon::AppError;
using quon::AppResult;
using quon::TerminalChannel;
using quon::test::RecordingSink;

namespace {

// Records what the engine asked of it; ends with the child when told so.
class ProbePolicy : public quon::TerminalPolicy {
 public:
  explicit ProbePolicy(bool ends_with_child) : ends_(ends_with_child) {}
  void resized(std::uint16_t cols, std::uint16_t rows) override {
    resizes.emplace_back(cols, rows);
  }
  std::optional<AppResult<void>> output(const std::string&, quon::TerminalIo&) override {
    return std::nullopt;
  }
  bool ends_with_child() const override { return ends_; }
  AppResult<void> exited(std::uint32_t code) override {
    if (code == 0) return {};
    return quon::fail(AppError::coded("EXIT", std::to_string(code)));
  }
  std::vector<std::pair<std::uint16_t, std::uint16_t>> resizes;

 private:
  bool ends_;
};

quon::TerminalLaunch shell_launch(const std::string& script) {
  quon::TerminalLaunch l;
  l.command.program = "/bin/sh";
  l.command.args = {"-c", script};
  l.open_failed = "open failed: ";
  l.spawn_failed = "spawn failed: ";
  l.reader_failed = "reader failed: ";
  l.writer_failed = "writer failed: ";
  return l;
}

struct TermRun {
  RecordingSink sink;
  TerminalChannel channel;
  std::future<AppResult<void>> done;

  void start(const quon::TerminalLaunch& launch, quon::TerminalPolicy& policy) {
    done = std::async(std::launch::async, [this, launch, &policy] {
      return quon::TerminalSession(sink, sink.flow, "sid", channel, launch, policy).run();
    });
  }
  // Bounded: a run that does not end fails the test instead of hanging it.
  AppResult<void> finish(std::chrono::seconds max = 30s) {
    if (done.wait_for(max) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      channel.request_close();
    }
    return done.get();
  }
  std::string text() const {
    std::string s = sink.output("sid");
    std::string out;
    for (char c : s) {
      if (c != '\r') out += c;
    }
    return out;
  }
};

}  // namespace

TEST(TerminalPty, ExitCodeIsKeptWhenTheOutputEndsBeforeTheExitIsSeen) {
  struct Case {
    const char* script;
    std::string code;  // empty: success
  } cases[] = {{"exit 0", ""}, {"echo bye; exit 3", "3"}, {"kill -9 $$", "137"}};
  for (const auto& c : cases) {
    // Repeated, because which of the two the loop notices first is a race.
    for (int i = 0; i < 10; ++i) {
      ProbePolicy policy(true);
      TermRun run;
      run.start(shell_launch(c.script), policy);
      auto r = run.finish();
      if (c.code.empty()) {
        EXPECT_TRUE(r.ok()) << c.script << ": " << r.error().display();
      } else {
        ASSERT_FALSE(r.ok()) << c.script;
        EXPECT_EQ(r.error().text(), c.code) << c.script;
      }
    }
  }
}

TEST(TerminalPty, CharacterSplitAcrossTwoReadsArrivesWhole) {
  ProbePolicy policy(true);
  TermRun run;
  run.start(shell_launch("printf '\\344'; sleep 0.3; printf '\\270\\255 done'"), policy);
  ASSERT_TRUE(run.finish().ok());
  EXPECT_EQ(run.text(), "\xE4\xB8\xAD done");
}

TEST(TerminalPty, FloodOfOutputKeepsItsOrder) {
  ProbePolicy policy(true);
  TermRun run;
  run.start(shell_launch("seq 1 100000"), policy);
  ASSERT_TRUE(run.finish().ok());
  std::ostringstream expect;
  for (int i = 1; i <= 100000; ++i) expect << i << '\n';
  const std::string got = run.text();
  EXPECT_EQ(got.size(), expect.str().size());
  EXPECT_TRUE(got == expect.str()) << "output differs from seq's";
}

// The page's connection breaks and comes back, three times, while a flood is on its way: what
// was in flight on the broken socket is lost there, and what the session reads while the page is
// away has nowhere to go. Still every line reaches the page once and in order.
TEST(TerminalPty, OutputLostWithABrokenConnectionReachesThePageWhenItIsBack) {
  // What was sent and not read by the page yet, as a socket holds it.
  struct Socket final : RecordingSink {
    struct Frame {
      quon::OutputFlow::ConnectionId to;
      std::string data;
      std::uint64_t position;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<Frame> in_flight;
    void emit_output(quon::OutputFlow::ConnectionId to, const quon::OutputEvent& e) override {
      {
        std::lock_guard lk(m);
        in_flight.push_back({to, e.data, e.position.value_or(~0ull)});
      }
      cv.notify_all();
    }
    // Waits up to `max` for a frame and takes it.
    std::optional<Frame> next(std::chrono::milliseconds max) {
      std::unique_lock lk(m);
      if (!cv.wait_for(lk, max, [&] { return !in_flight.empty(); })) return std::nullopt;
      Frame f = std::move(in_flight.front());
      in_flight.pop_front();
      return f;
    }
    void lose_in_flight() {
      std::lock_guard lk(m);
      in_flight.clear();
    }
  } sink;
  TerminalChannel channel;
  ProbePolicy policy(true);
  auto c = sink.flow.connect("page");
  sink.flow.claim("sid", "page", {});
  auto done = std::async(std::launch::async, [&] {
    const auto launch = shell_launch("seq 1 1000000");
    return quon::TerminalSession(sink, sink.flow, "sid", channel, launch, policy).run();
  });
  // A failed step below still ends the run before `done` waits for it.
  struct CloseOnExit {
    TerminalChannel& ch;
    ~CloseOnExit() { ch.request_close(); }
  } close_on_exit{channel};

  // The page: keeps what it did not have yet (the output is ASCII: a unit is a byte), and
  // acknowledges every frame it reads, on the connection the frame came by.
  std::string got;
  // False for a frame that starts past what the page has: output was lost.
  auto read = [&](const Socket::Frame& f) {
    if (f.position > got.size()) return false;
    if (f.position + f.data.size() > got.size()) got += f.data.substr(got.size() - f.position);
    sink.flow.ack(f.to, "sid", f.data.size());
    return true;
  };
  for (std::size_t drop_at : {300000u, 2000000u, 4000000u}) {
    while (got.size() < drop_at) {
      auto f = sink.next(30s);
      ASSERT_TRUE(f.has_value()) << "output stopped at " << got.size();
      ASSERT_TRUE(read(*f)) << "a gap after " << got.size();
    }
    // Something is in flight when the connection breaks, and it is lost with it.
    ASSERT_TRUE(sink.next(30s).has_value());
    ASSERT_TRUE(sink.flow.disconnect(c).has_value());
    sink.lose_in_flight();
    // Give the session a moment to read output while the page is away (a busy machine may not
    // get there every time; what is checked below holds either way).
    const auto kept = sink.flow.kept_units("sid");
    for (int i = 0; i < 400 && sink.flow.kept_units("sid") == kept; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    c = sink.flow.connect("page");
  }
  std::ostringstream expect;
  for (int i = 1; i <= 1000000; ++i) expect << i << "\r\n";
  while (got.size() < expect.str().size()) {
    auto f = sink.next(30s);
    ASSERT_TRUE(f.has_value()) << "output stopped at " << got.size();
    ASSERT_TRUE(read(*f)) << "a gap after " << got.size();
  }
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  ASSERT_TRUE(done.get().ok());
  EXPECT_EQ(got.size(), expect.str().size());
  EXPECT_TRUE(got == expect.str()) << "lines lost or out of order";
}

// Output that streams is gathered into few large events: every byte, in order, each event whole
// UTF-8. With gathering that never times out, a batch leaves only when it is full or the output
// ends, which makes the event structure exact.
TEST(TerminalPty, BurstOfOutputArrivesInFewWholeEventsInOrder) {
  ProbePolicy policy(true);
  TermRun run;
  auto launch = shell_launch("yes '中文 ünï 😀 line' | head -n 120000");
  launch.pacing.quiet = std::chrono::hours(1);
  launch.pacing.gather = std::chrono::hours(1);
  run.start(launch, policy);
  ASSERT_TRUE(run.finish().ok());

  std::string expect;
  for (int i = 0; i < 120000; ++i) expect += "中文 ünï 😀 line\n";
  EXPECT_TRUE(run.text() == expect) << "output differs from what was printed";

  std::vector<std::string> events;
  for (const auto& e : run.sink.events()) {
    if (e.name == "ssh-output") events.push_back(e.payload["data"].get<std::string>());
  }
  const std::size_t cap = launch.pacing.cap;
  ASSERT_GE(events.size(), 3u);
  // Some 800 pty reads of at most 4 KiB; a few dozen events.
  EXPECT_LE(events.size(), run.text().size() / (cap / 2) + 2);
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_LE(events[i].size(), cap) << i;
    // Whole UTF-8: nothing was cut into replacement characters.
    EXPECT_EQ(events[i].find("\xEF\xBF\xBD"), std::string::npos) << i;
    // Between the first (the first read, sent at once) and the last (the end of the output)
    // every event is close to full.
    if (i > 0 && i + 1 < events.size()) {
      EXPECT_GT(events[i].size(), cap - 3 * 16384) << i;
    }
  }
}

TEST(TerminalPty, StartsAt120x40AndAppliesResizesAndInput) {
  ProbePolicy policy(true);
  TermRun run;
  run.start(shell_launch("stty size; read line; stty size; echo \"got:$line\""), policy);
  ASSERT_TRUE(run.sink.wait_output("sid", "40 120"));
  run.channel.push_resize(100, 30);
  run.channel.push_input("héllo\n");
  ASSERT_TRUE(run.finish().ok());
  EXPECT_NE(run.text().find("30 100\ngot:héllo"), std::string::npos) << run.text();
  ASSERT_EQ(policy.resizes.size(), 1u);
  EXPECT_EQ(policy.resizes[0], (std::pair<std::uint16_t, std::uint16_t>{100, 30}));
}

TEST(TerminalPty, ChildSeesOnlyItsTerminalDescriptors) {
  // A descriptor the backend leaves inheritable must not reach the child.
  int leak = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leak, 0);
  ProbePolicy policy(true);
  TermRun run;
  const std::string fd = "/proc/$$/fd/" + std::to_string(leak);
  run.start(shell_launch("if [ -e " + fd + " ]; then echo leaked; else echo clean; fi; tty"),
            policy);
  ASSERT_TRUE(run.finish().ok());
  ::close(leak);
  EXPECT_NE(run.text().find("clean\n/dev/pts/"), std::string::npos) << run.text();
}

TEST(TerminalPty, StartFailuresNameTheStepAndTheSystemError) {
  struct Case {
    std::string program;
    std::optional<std::string> cwd;
    std::string expect;
  } cases[] = {
      {"/nonexistent/program", std::nullopt,
       "spawn failed: No such file or directory (os error 2)"},
      {"quon-no-such-program-in-path", std::nullopt,
       "spawn failed: No such file or directory (os error 2)"},
      {"/bin/sh", "/nonexistent/folder", "spawn failed: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    ProbePolicy policy(true);
    TermRun run;
    auto launch = shell_launch("exit 0");
    launch.command.program = c.program;
    launch.command.cwd = c.cwd;
    run.start(launch, policy);
    auto r = run.finish();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Ssh);
    EXPECT_EQ(r.error().text(), c.expect);
  }
}

TEST(TerminalPty, AfterTheRunCommandsAreRefused) {
  ProbePolicy policy(true);
  TermRun run;
  run.start(shell_launch("exit 0"), policy);
  ASSERT_TRUE(run.finish().ok());
  EXPECT_FALSE(run.channel.push_input("x"));
  EXPECT_FALSE(run.channel.push_resize(1, 1));
}

// Far more input than a pty takes at once, typed at a child that reads it line by line: what the
// terminal did not take waits until it can take more, and every line arrives once and in order.
TEST(TerminalPty, InputLargerThanTheTerminalTakesAtOnceReachesTheChildWhole) {
  ProbePolicy policy(true);
  TermRun run;
  run.start(
      shell_launch("stty -echo; echo ready; awk 'NR != $1 + 1 { print \"gap at \" NR; exit 1 }"
                   " END { print \"lines \" NR }'"),
      policy);
  ASSERT_TRUE(run.sink.wait_output("sid", "ready"));
  constexpr int kLines = 20000;
  std::string input;
  char line[16];
  for (int i = 0; i < kLines; ++i) {
    std::snprintf(line, sizeof line, "%05d\n", i);
    input += line;
  }
  // In two pieces, so that the second is typed while the first still waits.
  run.channel.push_input(input.substr(0, input.size() / 2));
  run.channel.push_input(input.substr(input.size() / 2) + "\x04");
  auto r = run.finish();
  ASSERT_TRUE(r.ok()) << r.error().display() << run.text();
  EXPECT_NE(run.text().find("lines " + std::to_string(kLines)), std::string::npos) << run.text();
}

// Once the child side of a terminal is closed for good (the child and everything it started are
// gone), its input buffer fills and stays full. Input that waits for room must learn that
// instead of waiting for room that never comes: the pty reports the hang-up at once, so a wait
// that ended only to find a full buffer again would spin.
TEST(TerminalPty, AWriterWhoseTerminalLostItsChildSideFailsInsteadOfTakingNothingForever) {
  auto pty = quon::platform::open_pty({80, 24});
  ASSERT_TRUE(pty.ok());
  auto writer = (*pty)->take_writer();
  ASSERT_TRUE(writer.ok());
  quon::platform::CommandSpec cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "exit 0"};
  auto child = (*pty)->spawn(cmd);
  ASSERT_TRUE(child.ok());
  ASSERT_TRUE((*child)->wait().ok());
  const std::string block(4096, 'x');
  std::optional<AppError> failed;
  // Bounded: the buffer holds a few KiB.
  for (int i = 0; i < 1000 && !failed; ++i) {
    auto n = (*writer)->write_some(block);
    if (!n.ok()) {
      failed = n.error();
    } else if (*n == 0) {
      EXPECT_TRUE((*writer)->wait_writable(10s)) << "the wait ends at once: nothing will read";
    }
  }
  ASSERT_TRUE(failed.has_value()) << "the writer took nothing, forever";
  EXPECT_EQ(failed->text(), AppError::os(EIO).text());
}
