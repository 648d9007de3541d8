// Hands its one argument to open_externally, for tests/windows/links_test.py: under Wine the
// default handler of web and mail addresses is the host's xdg-open, which the test replaces.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "sys/open_external.h"
#include "sys/win_text.h"

int main() {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argc != 2) return 2;
  const std::string uri = quon::platform::to_utf8(argv[1]);
  ::LocalFree(argv);
  quon::open_externally(uri);
  return 0;
}
