// Quon SSH on Windows: browser mode on the Asio main loop. Until a web view can be built in, the
// window is an app window of the system's browser (Edge's --app= where it is installed, else the
// default browser); --serve only prints the address.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/run.h"
#include "shell/windows/dialogs_windows.h"
#include "sys/local_files.h"
#include "sys/win_text.h"
#include "wire/asio_loop.h"

namespace {

// The process holds the store's key and passwords in the clear: a crash must not hand a dump of
// its memory to Windows Error Reporting. An exception nobody handles ends the process at once,
// before the report (and its dialog). What ends by the fail-fast path (the C runtime's own
// checks) bypasses every filter; the system keeps a dump of that only where LocalDumps is set up.
LONG WINAPI end_without_report(EXCEPTION_POINTERS*) {
  ::TerminateProcess(::GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

void keep_memory_private() {
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(end_without_report);
}

// The command line as UTF-8 texts: main's narrow argv is in the ANSI code page.
std::vector<std::string> utf8_arguments() {
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 1; wide && i < n; ++i) out.push_back(quon::platform::to_utf8(wide[i]));
  if (wide) ::LocalFree(wide);
  return out;
}

// Edge, when installed where its installer puts it, for a window without the browser's own
// controls; the file itself is checked, as the program folders exist without Edge too.
std::optional<std::wstring> edge_path() {
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    const wchar_t* base = ::_wgetenv(var);
    if (!base) continue;
    std::filesystem::path p =
        std::filesystem::path(base) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p.native();
  }
  return std::nullopt;
}

void open_app_window(const std::string& url) {
  const std::wstring wide_url = quon::platform::to_wide(url);
  if (auto edge = edge_path()) {
    // The address is ours (127.0.0.1, a hex token): nothing in it needs quoting.
    std::wstring cmd = L"\"" + *edge + L"\" --app=" + wide_url;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(edge->c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                         &si, &pi)) {
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
      return;
    }
  }
  ::ShellExecuteW(nullptr, L"open", wide_url.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

class WindowsHost final : public quon::PlatformHost {
 public:
  bool is_directory(const std::string& path) override {
    std::error_code ec;
    return std::filesystem::is_directory(quon::fs_path(path), ec);
  }

  // The system's own dialogs, shown from a worker so that the main loop keeps serving the page
  // while one is open. The page in the browser owns no window of ours to be modal to.
  std::shared_ptr<quon::Dialogs> make_dialogs(bool) override {
    return quon::make_windows_dialogs(nullptr);
  }

  void serving(const std::string& url, const quon::ShellOptions& opts) override {
    if (!opts.serve) open_app_window(url);
  }

  // Until Ctrl+C or the console closes.
  void run_loop() override {
    auto& io = quon::main_io_context();
    stop_.emplace(io, SIGINT, SIGTERM);
    stop_->async_wait([&io](const boost::system::error_code& ec, int) {
      if (!ec) io.stop();
    });
    io.run();
  }

 private:
  // Kept until the end: a second Ctrl+C while the teardown runs is taken, not the process's end.
  std::optional<boost::asio::signal_set> stop_;
};

}  // namespace

int main() {
  keep_memory_private();
  // Texts on standard output and error are UTF-8, like every text of the program.
  ::SetConsoleOutputCP(CP_UTF8);
  WindowsHost host;
  return quon::run(utf8_arguments(), host);
}
