/*
 * Checks how the command line and the environment become startup state: shell options are parsed
 * first, the arguments they leave are scanned for a folder to open, and that folder is handed out
 * through two commands. The folder scan and the environment lookups take their view of the machine
 * as a callable, so these tests feed them fixed sets; only the real directory check touches the
 * file system, and it expects one with /proc. The tests share no mutable state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <set>

#include "app/data_folder.h"
#include "app/shell_options.h"
#include "app/startup_args.h"

namespace {
std::optional<std::string> scan(std::vector<std::string> args) {
  // Stands in for the directories that exist. Being static, it can be read by the lambda below
  // without a capture.
  static const std::set<std::string> dirs = {"C:\\Temp", "C:\\A", "C:\\B", "/srv/x"};
  return quon::startup_folder_from_args(args,
                                        [](const std::string& p) { return dirs.count(p) > 0; });
}
}  // namespace

// The rows fix the precedence: a folder option beats a positional argument wherever it stands, the
// last folder option wins, and among positional arguments the first wins. An option also takes the
// next argument as its value whatever that is: in "--open-local-dir --cwd=C:\B" the second
// argument is used up as a folder name, is no directory, and nothing is found.
TEST(StartupArgs, FolderTable) {
  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"--open-local-dir=C:\\Temp"}, "C:\\Temp"},
      {{"--open-local-dir", "C:\\Temp"}, "C:\\Temp"},
      {{"--OPEN-LOCAL-DIR", "C:\\Temp"}, "C:\\Temp"},
      {{"--Cwd=C:\\Temp"}, "C:\\Temp"},
      {{"--open-local-dir="}, std::nullopt},
      {{"C:\\A", "--cwd"}, "C:\\A"},
      {{"C:\\A", "C:\\B"}, "C:\\A"},
      {{"C:\\A", "--cwd=C:\\B"}, "C:\\B"},
      {{"--cwd=C:\\B", "C:\\A"}, "C:\\B"},
      {{"--cwd=C:\\A", "--cwd=C:\\B"}, "C:\\B"},
      {{"--open-local-dir", "--cwd=C:\\B"}, std::nullopt},
      {{"--verbose", "/srv/x"}, "/srv/x"},
      {{"/missing"}, std::nullopt},
      {{"", "C:\\A"}, std::nullopt},  // an empty argument is the first positional value
  };
  for (const auto& c : cases) {
    // Brackets keep empty arguments visible in a failure message: {"", "C:\A"} prints as
    // "[][C:\A]".
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(scan(c.args), c.want) << joined;
  }
}

TEST(StartupArgs, RealDirectoryCheck) {
  EXPECT_TRUE(quon::path_is_directory("/"));
  // This path exists but is no directory, so a check for existence alone would fail here.
  EXPECT_FALSE(quon::path_is_directory("/proc/self/status"));
  EXPECT_FALSE(quon::path_is_directory("/no/such/folder"));
  EXPECT_FALSE(quon::path_is_directory(""));
}

TEST(DataFolder, FallBacks) {
  auto env = [](std::map<std::string, std::string> m) {
    // Answers like getenv, with null for an unset name. The map is captured by value because the
    // returned pointer refers into it and must stay valid while the caller reads it.
    return [m](const char* n) -> const char* {
      auto it = m.find(n);
      return it == m.end() ? nullptr : it->second.c_str();
    };
  };
  EXPECT_EQ(quon::local_app_data_dir(env({{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}})),
            "/x/data");
  // A relative XDG_DATA_HOME is passed over as if it were unset, and HOME decides.
  EXPECT_EQ(quon::local_app_data_dir(env({{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}})),
            "/h/.local/share");
  // The slash at the end of HOME must not be doubled in the result.
  EXPECT_EQ(quon::local_app_data_dir(env({{"HOME", "/h/"}})), "/h/.local/share");
  EXPECT_EQ(quon::data_folder(std::string("/x/data"), std::string("/cwd")), "/x/data/vesk-ssh");
  // The second folder counts only when the first is absent; with neither, the result is relative
  // to the current directory.
  EXPECT_EQ(quon::data_folder(std::nullopt, std::string("/cwd")), "/cwd/vesk-ssh");
  EXPECT_EQ(quon::data_folder(std::nullopt, std::nullopt), "./vesk-ssh");
}

TEST(ShellOptions, OwnOptionsAreTakenOutBeforeTheFolderScan) {
  auto o = quon::parse_shell_options(
      {"--serve", "--port", "8080", "/srv/x", "--automation", "--dialog-answers=a.json"});
  EXPECT_TRUE(o.serve);
  EXPECT_TRUE(o.automation);
  EXPECT_EQ(o.port, 8080);
  EXPECT_EQ(o.dialog_answers, "a.json");
  EXPECT_EQ(o.rest, std::vector<std::string>{"/srv/x"});
  // The folder option claims "--port" as its value, so no port is parsed and "5" stays behind as
  // an ordinary argument.
  auto v = quon::parse_shell_options({"--open-local-dir", "--port", "5"});
  EXPECT_EQ(v.rest, (std::vector<std::string>{"--open-local-dir", "--port", "5"}));
  EXPECT_FALSE(v.port.has_value());
  EXPECT_FALSE(v.automation);
  EXPECT_FALSE(quon::parse_shell_options({"--port", "70000"}).error.empty());
}

TEST(ShellOptions, APageGraceFromTheEnvironmentIsTakenOnlyWhenItIsAWholeSensibleNumber) {
  using std::chrono::milliseconds;
  EXPECT_EQ(quon::page_grace_override("1500"), milliseconds(1500));
  EXPECT_EQ(quon::page_grace_override("600000"), milliseconds(600000));
  // The accepted range ends at 600000 and leaves out zero. The whole text must be digits, so a
  // leading space or a unit is refused, and the last value, too large for 64 bits, must be refused
  // rather than wrap round.
  for (const char* bad : {"", "0", "-5", "1.5", "15s", " 15", "600001", "99999999999999999999"})
    EXPECT_FALSE(quon::page_grace_override(bad).has_value()) << '"' << bad << '"';
  EXPECT_FALSE(quon::page_grace_override(nullptr).has_value());
}

namespace {
// One line of what the shell made of its arguments: set flags and values, "error" for a malformed
// option, and the arguments left for the folder scan in brackets.
std::string describe(const quon::ShellOptions& o) {
  // Flags and values each end in a space and bracketed arguments do not, which gives "version
  // [/srv/x]"; the loop at the end trims the space left when no arguments follow.
  std::string d;
  if (o.help) d += "help ";
  if (o.version) d += "version ";
  if (o.serve) d += "serve ";
  if (o.automation) d += "automation ";
  // Asks whether a port was set, not whether it is nonzero, so port 0 still shows as "port=0".
  if (o.port) d += "port=" + std::to_string(*o.port) + " ";
  if (o.dialog_answers) d += "answers=" + *o.dialog_answers + " ";
  // Only the fact of an error is shown, so the table does not depend on the wording of messages.
  if (!o.error.empty()) d += "error ";
  for (const auto& r : o.rest) d += "[" + r + "]";
  while (!d.empty() && d.back() == ' ') d.pop_back();
  return d;
}
}  // namespace

// Help and version stop before anything starts; a malformed value of our own options is an error;
// everything else, options we do not know included, is left in order for the folder scan, which
// ignores unknown options.
TEST(ShellOptions, Table) {
  // The text is compared whole, so a row also proves what was not set: "--port 65536" gives just
  // "error", with no port beside it.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"--version"}, "version"},
      {{"--help"}, "help"},
      {{"-h"}, "help"},
      {{"/srv/x", "--version"}, "version [/srv/x]"},
      // Our own options are matched exactly; another spelling is an unknown option.
      {{"--VERSION"}, "[--VERSION]"},
      {{"-v"}, "[-v]"},
      {{"--serve", "--port", "0"}, "serve port=0"},
      {{"--port=65535"}, "port=65535"},
      {{"--port", "65536"}, "error"},
      {{"--port", "12ab"}, "error"},
      {{"--port="}, "error"},
      {{"--port"}, "error"},
      // A value is used up even when it looks like an option.
      {{"--port", "--version"}, "error"},
      {{"--dialog-answers", "a.json"}, "answers=a.json"},
      {{"--dialog-answers=b.json"}, "answers=b.json"},
      {{"--dialog-answers"}, "error"},
      {{"--automation", "--fullscreen", "/srv/x"}, "automation [--fullscreen][/srv/x]"},
      // A folder option's value stays the folder's, whatever it looks like.
      {{"--cwd", "--serve"}, "[--cwd][--serve]"},
      {{"--Open-Local-Dir", "--version"}, "[--Open-Local-Dir][--version]"},
      {{"--cwd=/srv/x", "--help"}, "help [--cwd=/srv/x]"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    EXPECT_EQ(describe(quon::parse_shell_options(c.args)), c.want) << joined;
  }
}

// The help names every option the shell understands.
TEST(ShellOptions, HelpNamesEveryOption) {
  const std::string help = quon::usage_text();
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(help.rfind("usage: quon-ssh ", 0), 0u);
  for (const char* opt : {"--open-local-dir", "--cwd", "--serve", "--port", "--dialog-answers",
                          "--automation", "--help", "--version"}) {
    EXPECT_NE(help.find(opt), std::string::npos) << opt;
  }
}

#include "app/intent_commands.h"

TEST(StartupIntent, GetKeepsConsumeClears) {
  quon::CommandTable t;
  quon::register_intent_commands(t, std::make_shared<quon::StartupIntent>("/srv/x"));
  // Runs the named command without parameters on the one shared intent, so the order of the calls
  // below matters.
  auto call = [&](const char* name) {
    auto r = quon::run_command(*t.find(name), quon::Json::object());
    EXPECT_TRUE(r.ok());
    return r.value().dump();
  };
  EXPECT_EQ(call("get_startup_intent"), R"({"localDir":"/srv/x"})");
  EXPECT_EQ(call("get_startup_intent"), R"({"localDir":"/srv/x"})");
  EXPECT_EQ(call("consume_startup_intent"), R"({"localDir":"/srv/x"})");
  // Once consumed, the folder is reported as null; the key stays and the command still succeeds.
  EXPECT_EQ(call("consume_startup_intent"), R"({"localDir":null})");
  EXPECT_EQ(call("get_startup_intent"), R"({"localDir":null})");
}
