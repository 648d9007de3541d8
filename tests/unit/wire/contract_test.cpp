// The contract between page and backend, held together: the command table the program builds, the
// backend's list of names (wire/contract.h) and the page's (ui/api/contract.ts, ui/api/codec.ts)
// must name the same commands, events and frame kinds. A command added on one side only fails
// here, not at a user's first call of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/command_table.h"
#include "harness/test_sshd.h"
#include "wire/contract.h"

namespace {

using Names = std::set<std::string>;

std::string read_source(const std::string& rel) {
  const char* root = std::getenv("QUON_SOURCE_DIR");
  if (!root) return {};
  std::ifstream in(std::string(root) + "/" + rel);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The quoted strings of `export const NAME = [ ... ] as const;` in a TypeScript file.
Names ts_array(const std::string& text, const std::string& name) {
  const std::regex decl("export const " + name + R"(\s*=\s*\[([^\]]*)\])");
  std::smatch m;
  if (!std::regex_search(text, m, decl)) return {};
  const std::string body = m[1].str();
  // Comments may stand between the names; only the quoted ones count.
  std::string clean;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    clean += line.substr(0, line.find("//")) + "\n";
  }
  Names out;
  const std::regex quoted(R"('([^']*)')");
  for (auto it = std::sregex_iterator(clean.begin(), clean.end(), quoted);
       it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1].str());
  }
  return out;
}

// The number of `export const NAME = N;` in a TypeScript file, or -1.
long ts_number(const std::string& text, const std::string& name) {
  const std::regex decl("export const " + name + R"(\s*=\s*(\d+)\s*;)");
  std::smatch m;
  return std::regex_search(text, m, decl) ? std::stol(m[1].str()) : -1;
}

template <typename Array>
Names names_of(const Array& a) {
  return Names(a.begin(), a.end());
}

TEST(Contract, TheCommandTableServesExactlyTheContractsCommands) {
  quon::test::TempDir data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  auto state = quon::init_app_state(data.path() + "/vesk-ssh", std::nullopt);
  ASSERT_TRUE(state.ok()) << state.error();
  const quon::CommandTable table = quon::build_command_table(
      {state.value(), std::make_shared<quon::NullEventSink>(), data.path() + "/vesk-ssh"});
  const auto built = table.names();
  Names expected = names_of(quon::contract::kCommands);
#ifdef QUON_BENCH_COMMANDS
  for (auto c : quon::contract::kBenchCommands) expected.insert(std::string(c));
#endif
  EXPECT_EQ(Names(built.begin(), built.end()), expected);
  EXPECT_EQ(built.size(), expected.size()) << "a command is registered twice";
}

TEST(Contract, ThePageNamesTheSameCommandsEventsAndFrameKinds) {
  const std::string contract = read_source("ui/api/contract.ts");
  const std::string codec = read_source("ui/api/codec.ts");
  ASSERT_FALSE(contract.empty()) << "ui/api/contract.ts not found (QUON_SOURCE_DIR)";
  ASSERT_FALSE(codec.empty()) << "ui/api/codec.ts not found (QUON_SOURCE_DIR)";

  EXPECT_EQ(ts_array(contract, "COMMANDS"), names_of(quon::contract::kCommands));
  EXPECT_EQ(ts_array(contract, "BENCH_COMMANDS"), names_of(quon::contract::kBenchCommands));
  EXPECT_EQ(ts_array(contract, "EVENTS"), names_of(quon::contract::kEvents));
  EXPECT_EQ(ts_number(codec, "OUTPUT_FRAME_KIND"), quon::contract::kOutputFrameKind);
  EXPECT_EQ(ts_number(codec, "POSITIONED_OUTPUT_FRAME_KIND"),
            quon::contract::kPlacedOutputFrameKind);
}

// The reader above must see a name that is there and miss one that is only in a comment, or the
// comparison proves nothing.
TEST(Contract, TheTypeScriptReaderTakesNamesNotComments) {
  const std::string text =
      "export const COMMANDS = [\n  'a_b',\n  // 'commented_out',\n  'c_d', // trailing\n] as "
      "const;\nexport const OTHER = ['x'];\nexport const KIND = 7;\n";
  EXPECT_EQ(ts_array(text, "COMMANDS"), (Names{"a_b", "c_d"}));
  EXPECT_EQ(ts_array(text, "MISSING"), Names{});
  EXPECT_EQ(ts_number(text, "KIND"), 7);
}

}  // namespace
