// Local shell terminals, driven through the command table as the page drives them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <thread>

#include "harness/test_backend.h"
#include "local_terminal/local_terminal.h"

using namespace std::chrono_literals;
using quon::Json;
using quon::test::TempDir;
using quon::test::TestBackend;

namespace {

// GoogleTest builds a new fixture for each test, so no test sees another's sessions or events. The
// helpers send commands by name and then wait on the sink, because a shell's output arrives later
// than the command's reply.
class LocalTerminal : public ::testing::Test {
 protected:
  // Returns once the welcome text has arrived, so what a test types next meets a started shell. An
  // empty id means that opening failed; the checks are EXPECTs because ASSERT cannot be used in a
  // function that returns a value.
  std::string open(const Json& args) {
    auto r = backend_.call("local_terminal_open", args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    if (!r.ok()) return {};
    std::string id = r.value()["sessionId"];
    EXPECT_TRUE(backend_.sink().wait_output(id, "新增服务器后，双击左侧卡片即可创建终端连接。"))
        << backend_.sink().output(id);
    return id;
  }
  // Data is passed on as it is: a caller ends a command with \r, as the Enter key does.
  void type(const std::string& id, const std::string& data) {
    auto r = backend_.call("local_terminal_send", {{"sessionId", id}, {"data", data}});
    ASSERT_TRUE(r.ok()) << r.error();
  }

  // Types `command`, which prints "<label>=<number>", and answers the number (-1 when it never
  // came). The typed line echoes the label too; only the answer has digits after the "=".
  long typed_number(const std::string& id, const std::string& command, const std::string& label) {
    type(id, command);
    // The line end belongs to the match because output can arrive in pieces: without it, PID=12
    // could be taken from a PID=1234 still on its way.
    const std::regex answer(label + "=([0-9]+)\r\n");
    auto& sink = backend_.sink();
    EXPECT_TRUE(sink.wait_for([&](const auto& evs) {
      return std::regex_search(quon::test::RecordingSink::output_in(evs, id), answer);
    })) << sink.output(id);
    std::smatch m;
    // The match refers into the string it searched, so the output is copied to a named variable
    // and searched again; the wait's own string is gone by now.
    const std::string out = sink.output(id);
    return std::regex_search(out, m, answer) ? std::stol(m[1]) : -1;
  }
  // The shell's answer to pwd: the folder ending a line (a prompt may show the folder too, but
  // never at the end of a line).
  bool shows_folder(const std::string& id, const std::string& folder) {
    return backend_.sink().wait_output(id, folder + "\r\n");
  }
  // Waits for the event as well as the reply, so a check of the statuses after this finds
  // "disconnected" recorded.
  void close(const std::string& id) {
    ASSERT_TRUE(backend_.call("local_terminal_close", {{"sessionId", id}}).ok());
    ASSERT_TRUE(backend_.sink().wait_status(id, "disconnected"));
  }

  TestBackend backend_;
};

// The backend runs inside the test process, so this is its folder too.
std::string current_folder() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

// A stat line looks like "1234 (sleep) S 1 ...". The name may itself hold spaces or parentheses,
// so the state is read two characters after the last ")". A missing entry counts as ended, and so
// does "Z", a process that has exited but is not yet reaped.
bool process_ended(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.substr(close_paren + 2, 1) == "Z";
}

// A process's end is no event: poll for it rather than wait on the sink.
bool wait_process_ended(long pid, std::chrono::milliseconds max) {
  const auto until = std::chrono::steady_clock::now() + max;
  while (!process_ended(pid) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Asks once more, so an end during the last pause still counts.
  return process_ended(pid);
}

}  // namespace

TEST_F(LocalTerminal, OpensInAFolderWhoseNameHoldsAQuoteAndASpaceThenResizesAndCloses) {
  TempDir tmp;
  // Pasted bare into a script, this name would open a quote, split at the space and run dir as a
  // command. pwd has to show it unchanged.
  const std::string folder = tmp.path() + "/it's a $(dir)";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  const std::string id = open({{"workingDir", folder}});
  auto& sink = backend_.sink();

  const std::string banner = sink.output(id);
  EXPECT_NE(banner.find("\x1b[32mlocal @ quon-ssh  $ ./welcome.sh\x1b[0m"), std::string::npos);
  EXPECT_NE(banner.find("欢迎使用 Quon ssh\r\n\r\n纯本地、无广告、极速、加密、极简。"),
            std::string::npos);

  type(id, "pwd\r");
  EXPECT_TRUE(shows_folder(id, folder)) << sink.output(id);

  ASSERT_TRUE(
      backend_.call("local_terminal_resize", {{"sessionId", id}, {"cols", 100}, {"rows", 30}})
          .ok());
  // stty prints rows before columns, so 100 columns by 30 rows read back as "30 100". The answer
  // comes from the terminal itself, not from what the backend reports.
  type(id, "stty size\r");
  EXPECT_TRUE(sink.wait_output(id, "30 100")) << sink.output(id);
  std::vector<Json> resizes;
  for (const auto& d : sink.debug(id)) {
    if (d["scope"] == "local.resize") resizes.push_back(d);
  }
  // Exactly one event: opening the terminal must not report a resize of its own.
  ASSERT_EQ(resizes.size(), 1u);
  EXPECT_EQ(resizes[0].dump(), Json({{"tsMs", 0},
                                     {"scope", "local.resize"},
                                     {"message", "pty resize 100x30"},
                                     {"sessionId", id},
                                     {"serverId", nullptr}})
                                   .dump());

  close(id);
  // Closing forgets the id, so a second close and a send must both fail with the same error as an
  // unknown session.
  auto again = backend_.call("local_terminal_close", {{"sessionId", id}});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "ssh error: local terminal session not found");
  auto send = backend_.call("local_terminal_send", {{"sessionId", id}, {"data", "x"}});
  ASSERT_FALSE(send.ok());
  EXPECT_EQ(send.error(), "ssh error: local terminal session not found");
  // Wait a moment for a stray second "disconnected" that must not come.
  EXPECT_FALSE(sink.wait_for(
      [&](const auto& evs) { return quon::test::RecordingSink::statuses_in(evs, id).size() > 3; },
      300ms));
  EXPECT_EQ(sink.statuses(id),
            (std::vector<std::string>{"connecting", "connected", "disconnected"}));
}

// The page names the local tab after the shell that runs in it.
TEST_F(LocalTerminal, TheOpenResultNamesTheShell) {
  const char* saved = std::getenv("SHELL");
  // Copied because setenv may invalidate the pointer getenv gave; after this, saved only tells
  // whether the variable was set.
  const std::string before = saved ? saved : "";
  struct Case {
    const char* shell;  // nullptr: unset
    const char* name;
  } cases[] = {
      {"/bin/sh", "sh"}, {"/bin/bash", "bash"}, {nullptr, "bash"}, {"/no/such/zsh", "bash"}};
  // An unset SHELL and a path that does not exist both have to give bash, so the last case must
  // not be reported as "zsh".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell ? c.shell : "(unset)");
    if (c.shell)
      ::setenv("SHELL", c.shell, 1);
    else
      ::unsetenv("SHELL");
    auto r = backend_.call("local_terminal_open", Json::object());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value()["shell"], c.name);
    close(r.value()["sessionId"]);
  }
  // The environment is shared by the whole process, so later tests would otherwise inherit the
  // last case's value. A variable that was unset is removed again rather than left empty.
  if (saved)
    ::setenv("SHELL", before.c_str(), 1);
  else
    ::unsetenv("SHELL");
}

TEST_F(LocalTerminal, FolderThatCannotBeUsedStartsInTheBackendsFolder) {
  TempDir tmp;
  const std::string missing = tmp.path() + "/no such folder";
  const std::string file = tmp.path() + "/a-file";
  std::ofstream(file) << "x";
  struct Case {
    const char* name;
    Json args;
    std::string reported;  // a text the shell's failed cd shows; empty: no failure shown
  } cases[] = {
      {"no workingDir key", Json::object(), ""},
      {"workingDir null", {{"workingDir", nullptr}}, ""},
      {"blank workingDir", {{"workingDir", "  \t "}}, ""},
      {"missing folder", {{"workingDir", missing}}, missing},
      {"a file, not a folder", {{"workingDir", file}}, file},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = open(c.args);
    auto& sink = backend_.sink();
    type(id, "pwd\r");
    EXPECT_TRUE(shows_folder(id, current_folder())) << sink.output(id);
    const std::string out = sink.output(id);
    if (c.reported.empty()) {
      // A missing, null or blank folder means none was asked for, so no cd may show up in the
      // output.
      EXPECT_EQ(out.find("cd"), std::string::npos) << out;
    } else {
      // Reported like any failed cd, before the welcome lines.
      const auto at = out.find(c.reported);
      EXPECT_NE(at, std::string::npos) << out;
      EXPECT_LT(at, out.find("欢迎使用 Quon ssh"));
      // A shell names the command before the folder, as in "cd: /tmp/a-file: Not a directory", so
      // only the text in front of the folder is searched.
      EXPECT_NE(out.substr(0, at).find("cd"), std::string::npos) << out;
    }
    close(id);
  }
}

TEST_F(LocalTerminal, TypingExitEndsTheShellButNotTheSession) {
  const std::string id = open(Json::object());
  auto& sink = backend_.sink();
  // $$ is the shell's own pid, fetched while it still runs so that its end can be watched from
  // outside.
  const long pid = typed_number(id, "echo PID=$$\r", "PID");
  ASSERT_GT(pid, 0);

  type(id, "exit\r");
  ASSERT_TRUE(wait_process_ended(pid, 15s));
  // Checked only after the shell is known to be gone, since before that the absence of the event
  // would prove nothing.
  EXPECT_FALSE(sink.wait_status(id, "disconnected", 300ms));
  // Still open: typing and resizing are taken, as the tab stays until the user closes it.
  type(id, "ignored\r");
  EXPECT_TRUE(
      backend_.call("local_terminal_resize", {{"sessionId", id}, {"cols", 0}, {"rows", 0}}).ok());
  close(id);
  EXPECT_EQ(sink.statuses(id),
            (std::vector<std::string>{"connecting", "connected", "disconnected"}));
}

TEST(LocalShellCommand, FolderTravelsAsAnArgumentOrStartFolderNeverAsScript) {
  TempDir tmp;
  // In a script's single quotes this name would close the quote and run touch as a command of its
  // own.
  const std::string folder = tmp.path() + "/x'; touch pwned; '";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  auto cmd = quon::local_shell_command(folder);
  ASSERT_TRUE(cmd.cwd.has_value());
  EXPECT_EQ(*cmd.cwd, folder);
  for (const auto& a : cmd.args) EXPECT_EQ(a.find("pwned"), std::string::npos) << a;

  // A folder that does not exist cannot be the start folder, so it goes in as the last argument
  // instead, and args[1], the script, must not contain it.
  auto missing = quon::local_shell_command(tmp.path() + "/gone");
  EXPECT_FALSE(missing.cwd.has_value());
  EXPECT_EQ(missing.args.back(), tmp.path() + "/gone");
  EXPECT_EQ(missing.args[1].find("gone"), std::string::npos) << "folder pasted into the script";
}

TEST_F(LocalTerminal, CloseEndsTheShellsJobsToo) {
  const std::string id = open(Json::object());
  // $! is the pid of the job just put in the background. It sleeps far longer than the 15 seconds
  // waited below, so an end within that time comes from the close.
  const long job = typed_number(id, "sleep 1000 & echo JOB=$!\r", "JOB");
  ASSERT_GT(job, 0);
  close(id);
  EXPECT_TRUE(wait_process_ended(job, 15s)) << "a background job outlived its terminal";
  // Keeps a failed run from leaving the sleep behind.
  if (!process_ended(job)) ::kill(static_cast<pid_t>(job), SIGKILL);
}
