// PowerShell's command line and start-up script for the local terminal. PowerShell itself is not
// there under Wine; what it is handed is checked here, and the pseudo console that runs it is
// tested with cmd.exe (pty_windows_test.cpp).
#include <gtest/gtest.h>

#include <filesystem>

#include "local_terminal/local_terminal.h"
#include "sys/local_files.h"
#include "windows/windows_test_support.h"

namespace quon {
namespace {

TEST(WindowsLocalShell, QuotesThatWouldEndAPowerShellLiteralAreDoubled) {
  struct Case {
    const char* text;
    const char* literal;
  } cases[] = {
      {"C:\\plain", "'C:\\plain'"},
      {"C:\\it's", "'C:\\it''s'"},
      // PowerShell ends a single-quoted literal at typographic quotes too.
      {"C:\\x\xE2\x80\x98; calc; \xE2\x80\x99",
       "'C:\\x\xE2\x80\x98\xE2\x80\x98; calc; \xE2\x80\x99\xE2\x80\x99'"},
      {"\xE2\x80\x9A\xE2\x80\x9B", "'\xE2\x80\x9A\xE2\x80\x9A\xE2\x80\x9B\xE2\x80\x9B'"},
      // Other characters of the same lead byte stay single: an en dash, the Chinese comma.
      {"a\xE2\x80\x93"
       "b\xEF\xBC\x8C",
       "'a\xE2\x80\x93"
       "b\xEF\xBC\x8C'"},
      {"$env:PATH `n", "'$env:PATH `n'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(powershell_literal(c.text), c.literal) << c.text;
}

TEST(WindowsLocalShell, ScriptAndCommandForEachKindOfWorkingFolder) {
  quon::testing::TempDir tmp;
  const std::string existing = path_text(tmp.path() / fs_path("项目 it's"));
  std::filesystem::create_directories(fs_path(existing));
  const std::string missing = path_text(tmp.path() / "gone");
  const std::string head =
      "& {\n"
      "  [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new()\n"
      "  $OutputEncoding = [Console]::OutputEncoding\n";
  const std::string welcome = "\n  Write-Host ''\n  Write-Host ''\n";
  auto quoted = [](const std::string& s) { return powershell_literal(s); };

  struct Case {
    const char* what;
    std::optional<std::string> dir;
    std::string folder_lines;
    std::optional<std::string> cwd;
  } cases[] = {
      {"none", std::nullopt, "", std::nullopt},
      {"blank", std::string(" \t"), "", std::nullopt},
      {"existing", existing,
       "  Set-Location -LiteralPath " + quoted(existing) +
           "\n  [Environment]::CurrentDirectory = (Get-Location).Path\n",
       existing},
      {"missing", missing, "  Set-Location -LiteralPath " + quoted(missing) + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto cmd = local_shell_command(c.dir);
    EXPECT_EQ(cmd.program, "powershell.exe");
    ASSERT_EQ(cmd.args.size(), 4u);
    EXPECT_EQ(cmd.args[0], "-NoLogo");
    EXPECT_EQ(cmd.args[1], "-NoExit");
    EXPECT_EQ(cmd.args[2], "-Command");
    const std::string& script = cmd.args[3];
    EXPECT_EQ(script.rfind(head + c.folder_lines + welcome, 0), 0u) << script;
    EXPECT_NE(script.find("  Write-Host 'local @ quon-ssh  $ ./welcome.sh' -ForegroundColor Green\n"
                          "  Write-Host ''\n  Write-Host '欢迎使用 Quon ssh'\n"),
              std::string::npos);
    const std::string tail = "  Write-Host ''\n  Write-Host ''\n}";
    ASSERT_GE(script.size(), tail.size());
    EXPECT_EQ(script.substr(script.size() - tail.size()), tail)
        << "no line feed after the last line";
    EXPECT_EQ(cmd.cwd, c.cwd);
    EXPECT_TRUE(cmd.env.empty()) << "the environment is inherited unchanged";
  }
}

}  // namespace
}  // namespace quon
