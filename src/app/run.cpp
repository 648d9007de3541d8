#include "app/run.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/command_table.h"
#include "app/data_folder.h"
#include "app/startup_args.h"
#include "commands/task_pool.h"
#include "shell/browser/browser_shell.h"
#include "wire/embedded_assets.h"

namespace quon {
namespace {

// How long the end may wait for transfers and sessions to stop before leaving without them.
constexpr auto kShutdownLimit = std::chrono::milliseconds(1500);

int start_failed(const std::string& message) {
  std::fprintf(stderr, "quon-ssh: %s\n", message.c_str());
  return 1;
}

}  // namespace

int run(const std::vector<std::string>& args, PlatformHost& host) {
  ShellOptions opts = parse_shell_options(args);
  if (auto settled = settle_without_running(opts, QUON_VERSION)) return *settled;

  // 1. The start-up folder. 2. The data folder.
  auto startup_folder = startup_folder_from_args(
      opts.rest, [&host](const std::string& path) { return host.is_directory(path); });
  const std::string data_folder = data_folder_from_environment();

  // 3 and 4. The store and the rest of the shared state.
  auto state = init_app_state(data_folder, startup_folder);
  if (!state.ok()) return start_failed(state.error());

  // 5. The application: context, handle, commands, window or server. The embedded page stands in
  // for the application's context, so a broken build stops before any window shows.
  bool embedded = false;
  if (!host.run_on_context_thread(
          [&embedded] { embedded = find_embedded_asset("/index.html").has_value(); })) {
    return start_failed("unable to create thread with 8MiB stack");
  }
  if (!embedded) {
    return start_failed(
        "failed to build the application context: the page is not embedded (./dev build)");
  }
  auto queue_owner = std::make_shared<MainLoopQueue>();
  MainLoopQueue& queue = *queue_owner;
  const bool use_window = !opts.serve && host.window_available();
  // A window takes its events through script evaluation, where text is the only form; browser
  // mode sends terminal output as binary frames.
  auto events = std::make_shared<BridgeEventSink>(
      queue_owner,
      use_window ? BridgeEventSink::OutputFrames::Json : BridgeEventSink::OutputFrames::Binary);
  AppContext ctx{state.value(), events, data_folder};
  // Answers from a file when asked for (automation), else the platform's own dialogs.
  ctx.dialogs = opts.dialog_answers ? make_automation_dialogs(*opts.dialog_answers)
                                    : host.make_dialogs(use_window);
  {
    auto pool = std::make_unique<TaskPool>(4);
    Dispatcher dispatcher(build_command_table(ctx), *pool);
    Bridge bridge(
        dispatcher, queue, *events,
        page_grace_override(std::getenv("QUON_PAGE_GRACE_MS")).value_or(Bridge::kPageGrace));
    bridge.set_trace_calls(std::getenv("QUON_TRACE_CALLS") != nullptr);

    std::unique_ptr<BrowserShell> browser;
    if (use_window) {
      host.open_window(opts, bridge, queue, data_folder);
    } else {
      auto started =
          BrowserShell::start(opts.port.value_or(kDefaultServePort), bridge, queue, data_folder);
      if (!started.ok()) return start_failed(started.error());
      browser = std::move(started.value());
      // A line of its own, so scripts and people can pick the address up.
      std::cout << browser->url() << std::endl;
      host.serving(browser->url(), opts);
    }

    // 6. The event loop, until the window closes or we are asked to stop.
    host.run_loop();

    // Teardown order: no new calls (shells); then transfers are stopped at their next chunk
    // while the sessions end their children, and both are waited for; the dispatcher and its
    // table outlive every task. All of it within a bound: closing must not hang on a server
    // that stopped answering (a blocked network call waits for its 10 s timeout).
    queue.set_event_delivery(nullptr);
    browser.reset();
    host.close_window();
    const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
    bool ended = shutdown_app_state(*ctx.state, deadline);
    ended = pool->wait_idle(deadline) && ended;
    if (!ended) {
      // Work that is still running holds our objects; leave without tearing them down.
      std::fprintf(stderr, "quon-ssh: some work did not stop in time; leaving without it\n");
      std::fflush(nullptr);
      std::_Exit(0);
    }
    pool.reset();
  }
  return 0;
}

}  // namespace quon
