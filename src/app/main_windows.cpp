// Quon SSH on Windows: the same start-up as on Linux, then browser mode on the Asio main loop.
// Until a web view can be built in, the window is an app window of the system's browser (Edge's
// --app= where it is installed, else the default browser); --serve only prints the address.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "app/data_folder.h"
#include "app/shell_options.h"
#include "app/startup_args.h"
#include "host_files/dialogs.h"
#include "wire/asio_loop.h"
#include "wire/bridge.h"
#include "shell/browser/browser_shell.h"
#include "shell/windows/dialogs_windows.h"
#include "wire/embedded_assets.h"
#include "sys/local_files.h"
#include "wire/main_loop.h"
#include "sys/win_text.h"

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "quon-ssh: %s\n", message.c_str());
  std::exit(1);
}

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

// How long the end may wait for transfers and sessions to stop before leaving without them.
constexpr auto kShutdownLimit = std::chrono::milliseconds(1500);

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

bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(quon::fs_path(path), ec);
}

}  // namespace

int main() {
  keep_memory_private();
  // Texts on standard output and error are UTF-8, like every text of the program.
  ::SetConsoleOutputCP(CP_UTF8);
  const std::vector<std::string> args = utf8_arguments();
  quon::ShellOptions opts = quon::parse_shell_options(args);
  if (auto settled = quon::settle_without_running(opts, QUON_VERSION)) return *settled;

  // 1. The start-up folder. 2. The data folder.
  auto startup_folder = quon::startup_folder_from_args(opts.rest, is_directory);
  const std::string data_folder = quon::data_folder_from_environment();

  // 3 and 4. The store and the rest of the shared state.
  auto state = quon::init_app_state(data_folder, startup_folder);
  if (!state.ok()) fatal(state.error());

  // 5. The application: commands and the server.
  if (!quon::find_embedded_asset("/index.html")) {
    fatal("failed to build the application context: the page is not embedded (./dev build)");
  }
  auto queue_owner = std::make_shared<quon::MainLoopQueue>();
  quon::MainLoopQueue& queue = *queue_owner;
  // Browser mode is the only shell here: terminal output goes as binary frames, as in Linux's.
  auto events = std::make_shared<quon::BridgeEventSink>(
      queue_owner, quon::BridgeEventSink::OutputFrames::Binary);
  quon::AppContext ctx{state.value(), events, data_folder};
  // Answers from a file when asked for (automation); else the system's own dialogs, shown from a
  // worker so that the main loop keeps serving the page while one is open. The page in the
  // browser owns no window of ours to be modal to.
  ctx.dialogs = opts.dialog_answers ? quon::make_automation_dialogs(*opts.dialog_answers)
                                    : quon::make_windows_dialogs(nullptr);
  {
    auto pool = std::make_unique<quon::TaskPool>(4);
    quon::Dispatcher dispatcher(quon::build_command_table(ctx), *pool);
    quon::Bridge bridge(dispatcher, queue, *events,
                        quon::page_grace_override(std::getenv("QUON_PAGE_GRACE_MS"))
                            .value_or(quon::Bridge::kPageGrace));
    bridge.set_trace_calls(std::getenv("QUON_TRACE_CALLS") != nullptr);

    auto started = quon::BrowserShell::start(opts.port.value_or(quon::kDefaultServePort), bridge,
                                             queue, data_folder);
    if (!started.ok()) fatal(started.error());
    std::unique_ptr<quon::BrowserShell> browser = std::move(started.value());
    // A line of its own, so scripts and people can pick the address up.
    std::cout << browser->url() << std::endl;
    if (!opts.serve) open_app_window(browser->url());

    // 6. The event loop, until Ctrl+C or the console closes.
    auto& io = quon::main_io_context();
    boost::asio::signal_set stop(io, SIGINT, SIGTERM);
    stop.async_wait([&io](const boost::system::error_code& ec, int) {
      if (!ec) io.stop();
    });
    io.run();

    // Teardown order as on Linux: no new calls; transfers stopped and sessions ended, within
    // a bound; the dispatcher and its table outlive every task.
    queue.set_event_delivery(nullptr);
    browser.reset();
    const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
    bool ended = quon::shutdown_app_state(*ctx.state, deadline);
    ended = pool->wait_idle(deadline) && ended;
    if (!ended) {
      std::fprintf(stderr, "quon-ssh: some work did not stop in time; leaving without it\n");
      std::fflush(nullptr);
      std::_Exit(0);
    }
    pool.reset();
  }
  return 0;
}
