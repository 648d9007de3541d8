// The local shell on Windows: powershell.exe with a start-up script that switches its output to
// UTF-8, moves to the working folder and prints the welcome text.
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "local_terminal/local_terminal.h"
#include "sys/local_files.h"

namespace quon {
namespace {

bool is_blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(fs_path(path), ec);
}

}  // namespace

std::string local_shell_path() {
  return "powershell.exe";
}

std::string powershell_literal(std::string_view text) {
  // U+2018, U+2019, U+201A and U+201B in UTF-8: E2 80 98 to E2 80 9B.
  std::string out = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'') {
      out += "''";
    } else if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
               static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
      const std::string_view quote = text.substr(i, 3);
      out += quote;
      out += quote;
      i += 2;
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string powershell_startup_script(const std::optional<std::string>& workingDir) {
  std::string s =
      "& {\n"
      "  [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new()\n"
      "  $OutputEncoding = [Console]::OutputEncoding\n";
  if (workingDir && !is_blank(*workingDir)) {
    // A folder that is missing is still named: PowerShell reports it in the terminal.
    s += "  Set-Location -LiteralPath " + powershell_literal(*workingDir) + "\n";
    if (is_directory(*workingDir)) s += "  [Environment]::CurrentDirectory = (Get-Location).Path\n";
  }
  s += "\n"
       "  Write-Host ''\n"
       "  Write-Host ''\n"
       "  Write-Host 'local @ quon-ssh  $ ./welcome.sh' -ForegroundColor Green\n"
       "  Write-Host ''\n"
       "  Write-Host '欢迎使用 Quon ssh'\n"
       "  Write-Host ''\n"
       "  Write-Host '纯本地、无广告、极速、加密、极简。'\n"
       "  Write-Host ''\n"
       "  Write-Host '新增服务器后，双击左侧卡片即可创建终端连接。'\n"
       "  Write-Host ''\n"
       "  Write-Host ''\n"
       "}";
  return s;
}

platform::CommandSpec local_shell_command(const std::optional<std::string>& workingDir) {
  platform::CommandSpec cmd;
  cmd.program = local_shell_path();
  cmd.args = {"-NoLogo", "-NoExit", "-Command", powershell_startup_script(workingDir)};
  if (workingDir && !is_blank(*workingDir) && is_directory(*workingDir)) cmd.cwd = *workingDir;
  return cmd;
}

}  // namespace quon
