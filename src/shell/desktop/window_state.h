#pragma once
// The desktop window's size, position and maximised state, kept from one run to the next in a
// small JSON file in the data folder. Pure rules and file access only: the window itself (GTK)
// reads and applies them in desktop_shell.cpp.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/app_error.h"

namespace quon {

inline constexpr const char* kWindowStateFileName = "window.json";

struct WindowRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const WindowRect&) const = default;
};

// What is kept: the last geometry the window had while it was neither maximised nor full screen
// (so that leaving the maximised state after a restart returns to it), and whether it was
// maximised. The position is the one gtk_window_get_position reports (the frame's top-left
// corner under a window manager), which is what gtk_window_move takes back.
struct WindowState {
  WindowRect normal;
  bool maximized = false;
  bool operator==(const WindowState&) const = default;
};

struct WindowSizeRules {
  int first_width = 800;
  int first_height = 600;
  int min_width = 0;
  int min_height = 0;
};

// Where the window opens: its size, its position (none when no monitor is known: the window
// system places it) and whether it is maximised on top of that.
struct WindowPlacement {
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
  bool operator==(const WindowPlacement&) const = default;
};

// The stored text, or nullopt when it is not a whole, sensible record: not JSON, a field missing
// or of the wrong type, a size that is not positive, a number beyond what a screen holds.
std::optional<WindowState> parse_window_state(std::string_view text);
std::string format_window_state(const WindowState& state);

// The placement at start. `monitors` are the monitors' work areas, the primary one first.
// - Nothing stored: the first-run size, centred on the primary monitor.
// - A size below the minimum is raised to it; one larger than the monitor it is on is lowered to
//   that monitor's work area (never below the minimum).
// - A window counts as on a monitor when its top edge lies within the monitor's height, at least
//   kWindowGrip pixels above the monitor's bottom, and kWindowGrip pixels of its width (all of it,
//   when narrower) lie within the monitor's width: enough of the title bar to grab and drag it.
//   A window on no monitor (one that was unplugged, or a changed arrangement) is centred on the
//   primary monitor.
inline constexpr int kWindowGrip = 64;
WindowPlacement place_window(const std::optional<WindowState>& stored,
                             const std::vector<WindowRect>& monitors, const WindowSizeRules& rules);

// The geometries the window had while it was neither maximised nor full screen, newest last, as
// its configure events left them. A window manager may report the maximised size a moment before
// the state that goes with it, and a user may maximise right after a resize, before any save: so
// when the maximised state arrives, the normal geometry is the newest one seen whose size is not
// the maximised one.
class NormalGeometry {
 public:
  static constexpr std::size_t kKept = 8;
  void seen(const WindowRect& r);
  // nullopt when every geometry seen has the maximised size (the window opened maximised): what
  // was kept before stays.
  std::optional<WindowRect> before_maximised(int width, int height) const;

 private:
  std::vector<WindowRect> recent_;
};

// The stored state in `file`; nullopt when the file is missing, unreadable or damaged (the window
// then opens as on the first run).
std::optional<WindowState> load_window_state(const std::filesystem::path& file);
// Writes `file` owner-only and atomically (creating its folder owner-only when missing), so a
// crash during the write leaves the previous state whole.
AppResult<void> save_window_state(const std::filesystem::path& file, const WindowState& state);

}  // namespace quon
