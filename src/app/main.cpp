// Quon SSH: start-up in a fixed order, then the desktop window, or browser mode when asked for
// with --serve or when no display can be opened.
#include <glib-unix.h>
#include <pthread.h>
#include <sys/prctl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/command_table.h"
#include "app/data_folder.h"
#include "app/shell_options.h"
#include "app/startup_args.h"
#include "host_files/dialogs.h"
#include "wire/bridge.h"
#include "shell/browser/browser_shell.h"
#include "shell/desktop/desktop_shell.h"
#include "shell/desktop/dialogs_gtk.h"
#include "wire/embedded_assets.h"
#include "wire/main_loop.h"

namespace {

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "quon-ssh: %s\n", message.c_str());
  std::exit(1);
}

// The embedded page stands in for the application's context: it is checked on a thread with an
// 8 MiB stack that start-up waits for, so a broken build stops before any window shows.
void build_embedded_context() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  static bool ok = false;
  int rc = pthread_create(
      &thread, &attr,
      [](void*) -> void* {
        ok = quon::find_embedded_asset("/index.html").has_value();
        return nullptr;
      },
      nullptr);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!ok) fatal("failed to build the application context: the page is not embedded (./dev build)");
}

// Terminal output crosses the backend in pieces of up to a few hundred KiB, allocated on a session
// thread and freed on the main loop. With glibc's defaults each such piece is a fresh mapping or
// is handed back to the kernel on free and faulted in again, which cost more than all the rest of
// the output's way through the backend (half of its throughput without a browser). Kept on the
// heap instead; what a heap may keep unused is bounded by the trim threshold.
void keep_output_buffers_on_the_heap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

// The process holds the store's key and passwords in the clear: a crash must leave no core dump
// of it, and other processes of the user may not read its memory (ptrace, /proc/PID/mem). Reset
// by exec, so the terminals' children are as they would be anywhere else.
void keep_memory_private() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::fprintf(stderr, "quon-ssh: cannot turn core dumps off; going on\n");
  }
}

// How long the end may wait for transfers and sessions to stop before leaving without them.
constexpr auto kShutdownLimit = std::chrono::milliseconds(1500);

gboolean on_quit_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  keep_memory_private();
  keep_output_buffers_on_the_heap();
  std::vector<std::string> args(argv + 1, argv + argc);
  quon::ShellOptions opts = quon::parse_shell_options(args);
  if (auto settled = quon::settle_without_running(opts, QUON_VERSION)) return *settled;

  // 1. The start-up folder. 2. The data folder.
  auto startup_folder = quon::startup_folder_from_args(opts.rest, quon::path_is_directory);
  const std::string data_folder = quon::data_folder_from_environment();

  // 3 and 4. The store and the rest of the shared state.
  auto state = quon::init_app_state(data_folder, startup_folder);
  if (!state.ok()) fatal(state.error());

  // 5. The application: context, handle, commands, window or server.
  build_embedded_context();
  auto queue_owner = std::make_shared<quon::MainLoopQueue>();
  quon::MainLoopQueue& queue = *queue_owner;
  const bool use_desktop = !opts.serve && quon::desktop_available();
  // The desktop window takes its events through script evaluation, where text is the only form.
  auto events = std::make_shared<quon::BridgeEventSink>(
      queue_owner, use_desktop ? quon::BridgeEventSink::OutputFrames::Json
                               : quon::BridgeEventSink::OutputFrames::Binary);
  quon::AppContext ctx{state.value(), events, data_folder};
  std::unique_ptr<quon::DesktopShell> desktop;
  // Answers from a file when asked for (automation); native dialogs modal to the window in the
  // desktop shell; in browser mode without answers, pickers say that no dialog can be shown.
  if (opts.dialog_answers) {
    ctx.dialogs = quon::make_automation_dialogs(*opts.dialog_answers);
  } else if (use_desktop) {
    ctx.dialogs = quon::make_gtk_dialogs(
        [&desktop]() -> void* { return desktop ? desktop->native_window() : nullptr; });
  }
  {
    auto pool = std::make_unique<quon::TaskPool>(4);
    quon::Dispatcher dispatcher(quon::build_command_table(ctx), *pool);
    quon::Bridge bridge(dispatcher, queue, *events,
                        quon::page_grace_override(std::getenv("QUON_PAGE_GRACE_MS"))
                            .value_or(quon::Bridge::kPageGrace));
    bridge.set_trace_calls(std::getenv("QUON_TRACE_CALLS") != nullptr);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::unique_ptr<quon::BrowserShell> browser;
    if (use_desktop) {
      quon::DesktopIdentity identity;
      identity.automation = opts.automation;
      desktop = quon::DesktopShell::create(identity, bridge, queue, data_folder);
    } else {
      auto started = quon::BrowserShell::start(opts.port.value_or(quon::kDefaultServePort), bridge,
                                               queue, data_folder);
      if (!started.ok()) fatal(started.error());
      browser = std::move(started.value());
      // A line of its own, so scripts and people can pick the address up.
      std::cout << browser->url() << std::endl;
    }
    // 6. The event loop, until the window closes or we are asked to stop.
    GMainLoop* target = loop;
    guint sigterm = g_unix_signal_add(SIGTERM, on_quit_signal, target);
    guint sigint = g_unix_signal_add(SIGINT, on_quit_signal, target);
    if (desktop) {
      g_source_remove(sigterm);
      g_source_remove(sigint);
      struct Quit {
        static gboolean on(gpointer d) {
          static_cast<quon::DesktopShell*>(d)->quit();
          return G_SOURCE_CONTINUE;
        }
      };
      sigterm = g_unix_signal_add(SIGTERM, Quit::on, desktop.get());
      sigint = g_unix_signal_add(SIGINT, Quit::on, desktop.get());
      desktop->run();
    } else {
      g_main_loop_run(loop);
    }
    g_source_remove(sigterm);
    g_source_remove(sigint);

    // Teardown order: no new calls (shells); then transfers are stopped at their next chunk
    // while the sessions end their children, and both are waited for; the dispatcher and its
    // table outlive every task. All of it within a bound: closing must not hang on a server
    // that stopped answering (a blocked network call waits for its 10 s timeout).
    queue.set_event_delivery(nullptr);
    browser.reset();
    desktop.reset();
    const auto deadline = std::chrono::steady_clock::now() + kShutdownLimit;
    bool ended = quon::shutdown_app_state(*ctx.state, deadline);
    ended = pool->wait_idle(deadline) && ended;
    if (!ended) {
      // Work that is still running holds our objects; leave without tearing them down.
      std::fprintf(stderr, "quon-ssh: some work did not stop in time; leaving without it\n");
      std::fflush(nullptr);
      std::_Exit(0);
    }
    pool.reset();
    g_main_loop_unref(loop);
  }
  return 0;
}
