#pragma once
// The desktop window: GTK 3 + WebKitGTK 4.1 showing the embedded page from the quon:// scheme.
// The view only ever shows the embedded page: navigation elsewhere is refused (web and mail links
// go to the system's default handler), and the command bridge answers only the page's own origin.
#include <memory>
#include <string>

#include "platform/bridge.h"

namespace quon {

struct DesktopIdentity {
  std::string title = "Quon SSH";
  std::string app_id = "com.local.quon-ssh";
  std::string label = "main";
  // The first-run size; below the minimum the sidebar and a terminal no longer fit side by side.
  int width = 800;
  int height = 600;
  int min_width = 640;
  int min_height = 480;
  // Lets a WebDriver (WebKitWebDriver, which starts us with --automation) drive the page. Off
  // unless asked for on the command line: whoever can pass flags could run anything anyway.
  bool automation = false;
};

class DesktopShell {
 public:
  // Main thread, after gtk_init_check succeeded. `data_folder` keeps the page's web storage.
  static std::unique_ptr<DesktopShell> create(const DesktopIdentity& id, Bridge& bridge,
                                              MainLoopQueue& queue, const std::string& data_folder);
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // The GtkWindow*, for dialogs that must be modal to it.
  void* native_window() const;
  // Runs until the window is closed or quit() is called.
  void run();
  void quit();

  struct Impl;

 private:
  explicit DesktopShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether a display can be opened (initialises GTK when it can).
bool desktop_available();

}  // namespace quon
