/*
 * Turns the window's geometry into JSON and back, and works out where the window opens. At start,
 * load_window_state reads and validates the record, and place_window fits it to the current
 * monitors or falls back to a centred position. While the window is in use, NormalGeometry
 * remembers recent distinct geometries so that the one before maximising can be found and then
 * saved. Damaged or unreadable state becomes nullopt instead of an error, whereas a failed save is
 * reported to the caller.
 */
#include "shell/desktop/window_state.h"

#include <algorithm>
#include <cstdint>

#include "core/json.h"
#include "sys/private_files.h"

namespace quon {
namespace {

// Far beyond any desktop (X11 itself stops at 32767), small enough that sums never overflow.
constexpr std::int64_t kMaxCoordinate = 1 << 16;

// Both bounds are inclusive, and they must fit in an int for the final cast to hold. A value such
// as 800.0 is refused because JSON stores it as a float.
std::optional<int> int_field(const Json& obj, const char* key, std::int64_t lo, std::int64_t hi) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
  // Read signed: an unsigned JSON number above INT64_MAX would otherwise wrap to a negative one.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) {
    return std::nullopt;
  }
  const auto v = it->get<std::int64_t>();
  if (v < lo || v > hi) return std::nullopt;
  return static_cast<int>(v);
}

// With a monitor at x 0, 1920 wide, a window at x 1900 shows only 20 pixels and fails the 64-pixel
// grip; at x 1856 it just passes.
bool on_monitor(const WindowRect& w, const WindowRect& m) {
  const bool top_ok = w.y >= m.y && w.y <= m.y + m.height - kWindowGrip;
  const int left = std::max(w.x, m.x);
  const int right = std::min(w.x + w.width, m.x + m.width);
  return top_ok && right - left >= std::min(kWindowGrip, w.width);
}

// The size kept within the monitor's work area, but never below the minimum: a window may stick
// out of a small screen rather than lose the room its two panes need.
void fit_size(int& width, int& height, const WindowRect& area, const WindowSizeRules& rules) {
  // The minimum is applied last so that it wins: width 1000 on a 700-pixel area with a minimum of
  // 788 becomes 700, then 788.
  width = std::max(rules.min_width, std::min(width, area.width));
  height = std::max(rules.min_height, std::min(height, area.height));
}

}  // namespace

std::optional<WindowState> parse_window_state(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which the is_object test rejects
  // too.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return std::nullopt;
  auto x = int_field(j, "x", -kMaxCoordinate, kMaxCoordinate);
  auto y = int_field(j, "y", -kMaxCoordinate, kMaxCoordinate);
  auto width = int_field(j, "width", 1, kMaxCoordinate);
  auto height = int_field(j, "height", 1, kMaxCoordinate);
  auto maximized = j.find("maximized");
  if (!x || !y || !width || !height || maximized == j.end() || !maximized->is_boolean()) {
    return std::nullopt;
  }
  return WindowState{{*x, *y, *width, *height}, maximized->get<bool>()};
}

// Writes exactly the five fields parse_window_state requires; a change to one side needs the same
// change in the other.
std::string format_window_state(const WindowState& s) {
  Json j = Json::object();
  j["x"] = s.normal.x;
  j["y"] = s.normal.y;
  j["width"] = s.normal.width;
  j["height"] = s.normal.height;
  j["maximized"] = s.maximized;
  return j.dump(2) + "\n";
}

WindowPlacement place_window(const std::optional<WindowState>& stored,
                             const std::vector<WindowRect>& monitors,
                             const WindowSizeRules& rules) {
  WindowPlacement p;
  p.width = stored ? stored->normal.width : rules.first_width;
  p.height = stored ? stored->normal.height : rules.first_height;
  // Raised here as well as in fit_size, since the return for an empty monitor list skips that
  // step.
  p.width = std::max(p.width, rules.min_width);
  p.height = std::max(p.height, rules.min_height);
  p.maximized = stored && stored->maximized;
  if (monitors.empty()) return p;

  if (stored) {
    // The size is fitted to each monitor before the test, as the overlap depends on the width the
    // window will really have. The first match in list order wins, even if a later monitor shows
    // more of the window.
    for (const WindowRect& area : monitors) {
      int w = p.width;
      int h = p.height;
      fit_size(w, h, area, rules);
      if (on_monitor({stored->normal.x, stored->normal.y, w, h}, area)) {
        p.width = w;
        p.height = h;
        p.x = stored->normal.x;
        p.y = stored->normal.y;
        return p;
      }
    }
  }
  const WindowRect& primary = monitors.front();
  fit_size(p.width, p.height, primary, rules);
  // On a screen smaller than the minimum the top-left corner stays on it, with the title bar.
  p.x = primary.x + std::max(0, (primary.width - p.width) / 2);
  // For a work area 1040 high and a window 600 high the offset is 220; a window taller than the
  // area gets 0.
  p.y = primary.y + std::max(0, (primary.height - p.height) / 2);
  return p;
}

// Only consecutive repeats are dropped, so a burst of identical events cannot push older sizes out
// of the kKept slots.
void NormalGeometry::seen(const WindowRect& r) {
  if (!recent_.empty() && recent_.back() == r) return;
  if (recent_.size() == kKept) recent_.erase(recent_.begin());
  recent_.push_back(r);
}

// After 800x600 and then 1920x1040, asking with 1920x1040 skips the newest entry and returns the
// 800x600 one. A difference in one dimension is enough.
std::optional<WindowRect> NormalGeometry::before_maximised(int width, int height) const {
  for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
    if (it->width != width || it->height != height) return *it;
  }
  return std::nullopt;
}

std::optional<WindowState> load_window_state(const std::filesystem::path& file) {
  auto text = store::read_file_if_exists(file);
  if (!text.ok() || !text.value()) return std::nullopt;
  return parse_window_state(*text.value());
}

AppResult<void> save_window_state(const std::filesystem::path& file, const WindowState& state) {
  // A bare file name has no parent folder to create, so that step is skipped.
  if (file.has_parent_path()) QUON_TRY(store::ensure_private_dir(file.parent_path()));
  return store::write_private_file(file, format_window_state(state));
}

}  // namespace quon
