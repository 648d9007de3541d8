#pragma once
// The program, once for every platform: start-up in a fixed order (options, start-up folder, data
// folder, store and shared state, the page, the command table behind the bridge, the window or
// browser mode), the main loop, and the teardown in its fixed order. What a platform does its own
// way (its window, its dialogs, its loop and how a signal ends it) is its PlatformHost.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell_options.h"
#include "host_files/dialogs.h"
#include "wire/bridge.h"
#include "wire/main_loop.h"

namespace quon {

// Every call is made on the main thread, in the order below.
class PlatformHost {
 public:
  virtual ~PlatformHost() = default;

  // The check behind the start-up folder named on the command line.
  virtual bool is_directory(const std::string& path) = 0;

  // Runs `work`, the building of the application's context, to its end on the thread the platform
  // builds it on, and waits for it; false when that thread could not be had.
  virtual bool run_on_context_thread(const std::function<void()>& work) {
    work();
    return true;
  }

  // Whether this launch can have a window of its own. Asked only when --serve was not given.
  virtual bool window_available() { return false; }

  // The native dialogs, when --dialog-answers did not name a file; null when none can be shown.
  // `window`: whether open_window() will follow, so that the dialogs can be modal to it.
  virtual std::shared_ptr<Dialogs> make_dialogs(bool window) = 0;

  // The window on the page through `bridge`, after window_available() said it can be had.
  virtual void open_window(const ShellOptions& /*opts*/, Bridge& /*bridge*/,
                           MainLoopQueue& /*queue*/, const std::string& /*data_folder*/) {}

  // Browser mode serves the page at `url` (already printed) instead of a window.
  virtual void serving(const std::string& /*url*/, const ShellOptions& /*opts*/) {}

  // The main loop, until the window closes or the process is asked to stop.
  virtual void run_loop() = 0;

  // The window goes, and with it every way a new call could come from it. Nothing without one.
  virtual void close_window() {}
};

// The whole program; `args` are the command line's arguments after the program's own path, as
// UTF-8. What the process returns: 0 when it ran and ended, 1 when start-up failed (the reason
// on standard error), 2 for a malformed option. May end the process itself with 0 when work
// does not stop in time at the end.
int run(const std::vector<std::string>& args, PlatformHost& host);

}  // namespace quon
