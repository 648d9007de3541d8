// Shows one of the native pickers and prints its answer, for tests/windows/dialogs_test.py, which
// runs it under Wine on an X display and answers the dialog with real keys:
//   dialog_probe files START_DIR | folder START_DIR | save PROPOSED_NAME
// Prints "chosen <path>" for each chosen path, "cancelled", or "failed <text>" (UTF-8 lines).
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "shell/windows/dialogs_windows.h"
#include "sys/win_text.h"

namespace {

void print(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

template <class T>
int report(quon::PickResult<T> r) {
  if (!r.ok()) {
    print("failed " + r.error());
    return 1;
  }
  if (!r->has_value()) {
    print("cancelled");
    return 0;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    print("chosen " + **r);
  } else {
    for (const auto& p : **r) print("chosen " + p);
  }
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(quon::platform::to_utf8(wargv[i]));
  ::LocalFree(wargv);
  if (args.size() != 3) {
    print("failed usage: dialog_probe files|folder|save ARG");
    return 2;
  }
  auto dialogs = quon::make_windows_dialogs(nullptr);
  if (args[1] != "files" && args[1] != "folder" && args[1] != "save") {
    print("failed unknown picker " + args[1]);
    return 2;
  }
  // Shown from a thread other than the main one, as the program shows them (from a worker, so
  // that its main loop keeps running): the dialog needs a COM apartment of that thread's own.
  int code = 2;
  std::thread worker([&] {
    if (args[1] == "files") code = report(dialogs->pick_files(args[2]));
    if (args[1] == "folder") code = report(dialogs->pick_folder(args[2]));
    if (args[1] == "save")
      code = report(dialogs->pick_save_path(args[2], {"Quon SSH 备份", {"bak"}}));
  });
  worker.join();
  return code;
}
