// The program's end, through run() with the real command table, bridge and local shells, and a
// host of the test's own whose window is one page connection on the bridge: once the loop
// returns, the window goes while the terminals still run (no new call can start one that nobody
// would stop), then every terminal's shell ends, and run() returns only after that.
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "core/json.h"
#include "unit/host_files/temp_dir.h"

using namespace std::chrono_literals;
using quon::Json;

namespace {

// Runs the main context until `done`, for at most `max`.
bool run_until(const std::function<bool()>& done, std::chrono::seconds max = 60s) {
  const auto until = std::chrono::steady_clock::now() + max;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool alive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

// The window is a page on the bridge; its loop opens a local terminal, learns its shell's process
// id from the shell itself, and returns as a closed window's loop does.
class WindowHost final : public quon::PlatformHost {
 public:
  bool is_directory(const std::string&) override { return false; }
  bool window_available() override { return true; }
  std::shared_ptr<quon::Dialogs> make_dialogs(bool) override { return nullptr; }

  void open_window(const quon::ShellOptions&, quon::Bridge& bridge, quon::MainLoopQueue& queue,
                   const std::string&) override {
    bridge_ = &bridge;
    queue.set_event_delivery([this](std::vector<quon::PageFrame>& frames) {
      for (const auto& f : frames) {
        Json j = Json::parse(f.text, nullptr, false);
        if (j.is_object() && j.value("event", "") == "ssh-output" && j["payload"].is_object() &&
            j["payload"].value("sessionId", "") == session_) {
          output_ += j["payload"].value("data", "");
        }
      }
    });
  }

  void run_loop() override {
    const auto page = bridge_->page_connected("run-test");
    std::string answer;
    auto call = [&](const std::string& cmd, Json args) {
      answer.clear();
      Json frame = {{"id", 1}, {"cmd", cmd}, {"args", std::move(args)}};
      bridge_->handle_frame(frame.dump(), page, [&](std::string a) { answer = std::move(a); });
      return run_until([&] { return !answer.empty(); });
    };
    if (!call("local_terminal_open", Json::object())) return problem("the terminal never opened");
    const Json opened = Json::parse(answer, nullptr, false);
    if (opened.is_object() && opened.contains("result") && opened["result"].is_object()) {
      session_ = opened["result"].value("sessionId", "");
    }
    if (session_.empty()) return problem("no terminal: " + answer);
    if (!call("local_terminal_send", {{"sessionId", session_}, {"data", "echo QUON_PID:$$\n"}})) {
      return problem("the input was never taken");
    }
    // The echoed command line shows "$$"; only the shell's answer has the digits.
    const std::regex said("QUON_PID:([0-9]+)\r?\n");
    std::smatch m;
    if (!run_until([&] { return std::regex_search(output_, m, said); })) {
      return problem("the shell never said its process id: " + output_);
    }
    shell_ = static_cast<pid_t>(std::stol(m[1].str()));
  }

  void close_window() override {
    closed_ = true;
    shell_alive_when_closed_ = alive(shell_);
  }

  std::string problems_;
  pid_t shell_ = 0;
  bool closed_ = false;
  bool shell_alive_when_closed_ = false;

 private:
  void problem(const std::string& text) { problems_ += text + "\n"; }

  quon::Bridge* bridge_ = nullptr;  // the program's, for as long as the window is open
  std::string session_;
  std::string output_;
};

}  // namespace

// run() leaves the process with exit status 0 and no teardown when work does not stop within
// its limit, which in this process would read as a pass: it runs in a child of its own, whose
// status is kAllHeld only when every check below held.
TEST(Run, ClosingTheWindowEndsEveryTerminalAfterTheWindowIsGoneAndBeforeRunReturns) {
  constexpr int kAllHeld = 7;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string problems = [] {
          quon::test::TempDir home;
          ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
          // A shell whose start-up files cannot get in the way.
          ::setenv("SHELL", "/bin/sh", 1);
          WindowHost host;
          const int rc = quon::run({}, host);
          std::string found = host.problems_;
          if (rc != 0) found += "run returned " + std::to_string(rc) + "\n";
          if (!host.closed_) found += "the window was never closed\n";
          if (!host.shell_alive_when_closed_) {
            found += "the terminal's shell had ended before the window was closed\n";
          }
          if (alive(host.shell_)) found += "the terminal's shell outlived run()\n";
          return found;
        }();
        std::fputs(problems.c_str(), stderr);
        std::exit(problems.empty() ? kAllHeld : 1);
      },
      ::testing::ExitedWithCode(kAllHeld), "");
}
