// The pseudo console behind the Pty interface: output, input, exit codes, a missing program,
// the environment, ending a child that does not end by itself.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "sys/pty.h"
#include "windows/windows_test_support.h"

namespace quon::platform {
namespace {

using namespace std::chrono_literals;

// Collects a terminal's output on a thread of its own, as the terminal engine does.
class Output {
 public:
  explicit Output(std::unique_ptr<PtyReader> reader) : reader_(std::move(reader)) {
    thread_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = reader_->read(buf, sizeof buf);
        std::lock_guard lock(m_);
        if (!n || *n == 0) {
          ended_ = true;
          cv_.notify_all();
          return;
        }
        text_.append(buf, *n);
        cv_.notify_all();
      }
    });
  }
  ~Output() {
    reader_->interrupt();
    thread_.join();
  }

  // Generous: a busy machine starts Wine's console host slowly.
  bool wait_for(const std::string& needle, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
  }
  bool wait_for_end(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  std::string text() {
    std::lock_guard lock(m_);
    return text_;
  }

 private:
  std::unique_ptr<PtyReader> reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

// cmd.exe running `line`. Wine attaches the child to the pseudo console but leaves its standard
// handles where ours are, so under Wine the line names the console's own files for its output
// (and, where it reads, its input); on Windows the standard handles are the console.
std::vector<std::string> cmd_line(const std::string& line, const char* redirect = " > CONOUT$") {
  return {"/v:on", "/c", quon::testing::running_under_wine() ? line + redirect : line};
}

// A child that waits for a line of input and so stays until it is ended.
const std::vector<std::string> kWaitsForInput = {"/c", "set /p X=<CONIN$"};

// Wine's cmd does not redirect a parenthesised group, so the exit comes after the redirection.
std::vector<std::string> exiting_with(std::vector<std::string> args, int code) {
  args.back() += " & exit " + std::to_string(code);
  return args;
}

struct Started {
  std::unique_ptr<Pty> pty;
  std::unique_ptr<ChildProcess> child;
  std::unique_ptr<Output> output;
};

Started start(const CommandSpec& cmd) {
  Started s;
  auto pty = open_pty(PtySize{80, 25});
  if (!pty) {
    ADD_FAILURE() << "open_pty: " << pty.error().display();
    return s;
  }
  s.pty = std::move(*pty);
  auto reader = s.pty->take_reader();
  if (!reader) {
    ADD_FAILURE() << "take_reader: " << reader.error().display();
    return s;
  }
  s.output = std::make_unique<Output>(std::move(*reader));
  auto child = s.pty->spawn(cmd);
  if (!child) {
    ADD_FAILURE() << "spawn: " << child.error().display();
    return s;
  }
  s.child = std::move(*child);
  return s;
}

TEST(WindowsPty, OutputOfAConsoleProgramArrivesAndItsExitCodeIsKept) {
  struct Case {
    std::vector<std::string> args;
    const char* marker;
    std::uint32_t code;
  };
  const Case cases[] = {
      {cmd_line("echo quon-marker-1"), "quon-marker-1", 0},
      {exiting_with(cmd_line("echo quon-marker-2"), 7), "quon-marker-2", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.marker);
    auto s = start(CommandSpec{"cmd.exe", c.args, std::nullopt, {}});
    ASSERT_TRUE(s.child);
    auto code = s.child->wait();
    ASSERT_TRUE(code) << code.error().display();
    EXPECT_EQ(*code, c.code);
    EXPECT_TRUE(s.output->wait_for(c.marker)) << s.output->text();
    // The console closes with its child, which ends the stream for the reader.
    EXPECT_TRUE(s.output->wait_for_end());
  }
}

TEST(WindowsPty, TypedInputReachesTheProgram) {
  // The line read comes back changed, so the console's own echo of the typing does not count.
  const std::string read =
      quon::testing::running_under_wine() ? "set /p LINE=<CONIN$" : "set /p LINE=";
  auto s =
      start(CommandSpec{"cmd.exe", cmd_line(read + " & echo typed-!LINE!-line"), std::nullopt, {}});
  ASSERT_TRUE(s.child);
  auto writer = s.pty->take_writer();
  ASSERT_TRUE(writer) << writer.error().display();
  std::string input = "abc\r\n";
  while (!input.empty()) {
    auto n = (*writer)->write_some(input);
    ASSERT_TRUE(n) << n.error().display();
    input.erase(0, *n);
  }
  EXPECT_TRUE(s.output->wait_for("typed-abc-line")) << s.output->text();
  auto code = s.child->wait();
  ASSERT_TRUE(code) << code.error().display();
  EXPECT_EQ(*code, 0u);
}

TEST(WindowsPty, ChildSeesTheEnvironmentSetOnTop) {
  auto s = start(CommandSpec{"cmd.exe",
                             cmd_line("echo [%QUON_PTY_VAR%]"),
                             std::nullopt,
                             {{"QUON_PTY_VAR", "value with spaces"}}});
  ASSERT_TRUE(s.child);
  ASSERT_TRUE(s.child->wait());
  EXPECT_TRUE(s.output->wait_for("[value with spaces]")) << s.output->text();
}

TEST(WindowsPty, ChildStartsInTheWorkingFolder) {
  quon::testing::TempDir dir;
  const std::string folder = dir.path().string();
  auto s = start(CommandSpec{"cmd.exe", cmd_line("cd"), folder, {}});
  ASSERT_TRUE(s.child);
  ASSERT_TRUE(s.child->wait());
  // The folder's last part is unique; the console may wrap or recolour the rest.
  EXPECT_TRUE(s.output->wait_for(dir.path().filename().string())) << s.output->text();
}

TEST(WindowsPty, MissingProgramIsNotFoundAndTheTerminalStaysFree) {
  auto pty = open_pty(PtySize{});
  ASSERT_TRUE(pty) << pty.error().display();
  auto child = (*pty)->spawn(CommandSpec{"quon-no-such-program", {}, std::nullopt, {}});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().io_kind(), AppError::IoKind::NotFound) << child.error().display();
  // A failed start is not a child: the terminal can still be given one.
  auto second = (*pty)->spawn(CommandSpec{"cmd.exe", {"/c", "exit 0"}, std::nullopt, {}});
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*(*second)->wait(), 0u);
}

TEST(WindowsPty, OneChildPerTerminalAndEachEndTakenOnce) {
  auto pty = open_pty(PtySize{});
  ASSERT_TRUE(pty);
  auto child = (*pty)->spawn(CommandSpec{"cmd.exe", {"/c", "exit 0"}, std::nullopt, {}});
  ASSERT_TRUE(child);
  EXPECT_FALSE((*pty)->spawn(CommandSpec{"cmd.exe", {"/c", "exit 0"}, std::nullopt, {}}));
  EXPECT_TRUE((*pty)->take_reader());
  EXPECT_FALSE((*pty)->take_reader());
  EXPECT_TRUE((*pty)->take_writer());
  EXPECT_FALSE((*pty)->take_writer());
  EXPECT_EQ(*(*child)->wait(), 0u);
}

TEST(WindowsPty, KillEndsAChildThatWaitsForInput) {
  auto s = start(CommandSpec{"cmd.exe", kWaitsForInput, std::nullopt, {}});
  ASSERT_TRUE(s.child);
  auto running = s.child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  ASSERT_TRUE(s.child->kill());
  auto code = s.child->wait();
  ASSERT_TRUE(code) << code.error().display();
  auto after = s.child->try_wait();
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->has_value());
  EXPECT_EQ(**after, *code);
  EXPECT_TRUE(s.output->wait_for_end());
}

TEST(WindowsPty, InterruptWakesABlockedRead) {
  auto s = start(CommandSpec{"cmd.exe", kWaitsForInput, std::nullopt, {}});
  ASSERT_TRUE(s.child);
  // The child stays alive and quiet: only the interrupt in Output's destructor ends the read,
  // and the test returning at all is the check.
  s.output.reset();
  ASSERT_TRUE(s.child->kill());
}

TEST(WindowsPty, Resize) {
  if (quon::testing::running_under_wine()) {
    GTEST_SKIP() << "Wine has no ResizePseudoConsole";
  }
  auto s = start(CommandSpec{"cmd.exe", kWaitsForInput, std::nullopt, {}});
  ASSERT_TRUE(s.child);
  auto r = s.pty->resize(PtySize{100, 30});
  EXPECT_TRUE(r) << r.error().display();
  ASSERT_TRUE(s.child->kill());
}

}  // namespace
}  // namespace quon::platform
