#pragma once
// The desktop window: GTK 3 + WebKitGTK 4.1 showing the embedded page from the quon:// scheme.
// The view only ever shows the embedded page: navigation elsewhere is refused (web and mail links
// go to the system's default handler), and the command bridge answers only the page's own origin.
#include <memory>
#include <string>

#include "wire/bridge.h"

namespace quon {

struct DesktopIdentity {
  std::string title = "Quon SSH";
  std::string app_id = "com.local.quon-ssh";
  std::string label = "main";
  // The first-run size. Later runs open as the window was left (window.json in the data folder).
  int width = 800;
  int height = 600;
  // The smallest window in which two terminal panes still show 80 columns at the page's default
  // font: 14 px, whose cell WebKitGTK makes 8 px wide (the monospace face's advance rounded to
  // whole pixels) and 16 px high, rows 17 px apart (a line height of 1.1, rounded down, so that
  // no glyph's lowest pixels are clipped). Two 80-column panes side by side need 1480 px even
  // beside the collapsed sidebar, more than many laptop screens and the first-run window have, so
  // the minimum is that of the two-pane layout that gives each pane the whole width ("上下双栏"),
  // beside the collapsed sidebar:
  //   width  = 84 sidebar + 2 x 12 main-area padding + 2 x 2 pane border + 2 x 10 frame padding
  //            + 2 x 1 frame border + 14 kept by the fit addon for a scrollbar + 80 x 8 = 788
  //   height = 8 + 12 main-area padding + 48 tab strip + 12 gap between the panes
  //            + 2 x (2 x 2 pane border + 36 head of a connected remote pane, its buttons
  //                   + 8 + 10 frame padding + 2 x 1 frame border + 10 rows x 17) = 540,
  //            ten rows in each pane.
  // The page's CSS (MainArea.vue, Sidebar.vue, TerminalView.vue) and the terminal's font and
  // line height hold these figures; the desktop window's end-to-end test asks the two shells for
  // their size at this minimum.
  int min_width = 788;
  int min_height = 540;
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
