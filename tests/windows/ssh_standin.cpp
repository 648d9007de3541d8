// Stands in for OpenSSH's ssh.exe in the Wine tests (Wine has no ssh client): asks for the
// password as ssh does on Windows, with the console's echo off, then says whether what was typed
// is QUON_STANDIN_PASSWORD, prints a prompt and echoes what it is sent until its input ends.
// The file transfers of a remote tab go to the real sshd through libssh2; only the terminal's
// client is stood in for.
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

HANDLE open_console(const wchar_t* name, DWORD access) {
  return ::CreateFileW(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr);
}

void say(HANDLE out, const std::string& text) {
  DWORD n = 0;
  ::WriteFile(out, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  // A pseudo console's child under Wine reaches it through CONIN$/CONOUT$.
  HANDLE in = open_console(L"CONIN$", GENERIC_READ | GENERIC_WRITE);
  HANDLE out = open_console(L"CONOUT$", GENERIC_READ | GENERIC_WRITE);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE) return 255;
  const std::string destination = argc > 1 ? argv[argc - 1] : "?";
  DWORD mode = 0;
  ::GetConsoleMode(in, &mode);
  ::SetConsoleMode(in, (mode | ENABLE_LINE_INPUT) & ~ENABLE_ECHO_INPUT);
  say(out, destination + "'s password: ");
  std::string typed;
  char c = 0;
  DWORD n = 0;
  while (::ReadFile(in, &c, 1, &n, nullptr) && n == 1 && c != '\r' && c != '\n') typed.push_back(c);
  ::SetConsoleMode(in, mode);
  const char* expected = std::getenv("QUON_STANDIN_PASSWORD");
  say(out, std::string("\r\n") +
               (expected && typed == expected ? "standin-login-ok" : "standin-login-wrong") +
               "\r\nstandin$ ");
  char buf[256];
  while (::ReadFile(in, buf, sizeof buf, &n, nullptr) && n > 0) say(out, std::string(buf, n));
  return 0;
}
