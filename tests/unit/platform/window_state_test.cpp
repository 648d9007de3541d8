// The remembered window geometry: what a stored file may hold, where the window opens from it,
// and the file itself.
#include "shell/desktop/window_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "unit/store/store_fixture.h"

namespace quon {
namespace {

using testing::TempDir;

// Default width and height, then the minimum width and height, as the expected placements below
// show.
const WindowSizeRules kRules{800, 600, 788, 520};

struct ParseCase {
  const char* name;
  const char* text;
  std::optional<WindowState> want;
};

class ParseWindowState : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseWindowState, ReadsOnlyWholeSensibleRecords) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(parse_window_state(c.text), c.want) << c.text;
}

// The rejected records mostly differ from a whole one in a single respect, so a failure points at
// one check. An unknown key such as "later" is ignored, not refused. 4000000000 is above
// 2147483647, the largest 32-bit int, and 18446744073709551615 would turn into -1 if it were
// simply narrowed to int.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseWindowState,
    ::testing::Values(
        ParseCase{"Whole", R"({"x":10,"y":20,"width":900,"height":700,"maximized":false})",
                  WindowState{{10, 20, 900, 700}, false}},
        ParseCase{"MaximisedLeftOfPrimary",
                  R"({"x":-1280,"y":0,"width":900,"height":700,"maximized":true,"later":1})",
                  WindowState{{-1280, 0, 900, 700}, true}},
        ParseCase{"Empty", "", std::nullopt},
        ParseCase{"CutShort", R"({"x":10,"y":20,"width":90)", std::nullopt},
        ParseCase{"NotAnObject", "[10,20,900,700,false]", std::nullopt},
        ParseCase{"SizeMissing", R"({"x":10,"y":20,"width":900,"maximized":false})", std::nullopt},
        ParseCase{"MaximisedMissing", R"({"x":10,"y":20,"width":900,"height":700})", std::nullopt},
        ParseCase{"SizeAsText", R"({"x":10,"y":20,"width":"900","height":700,"maximized":false})",
                  std::nullopt},
        ParseCase{"SizeFractional",
                  R"({"x":10,"y":20,"width":900.5,"height":700,"maximized":false})", std::nullopt},
        ParseCase{"SizeZero", R"({"x":10,"y":20,"width":0,"height":700,"maximized":false})",
                  std::nullopt},
        ParseCase{"SizeNegative", R"({"x":10,"y":20,"width":900,"height":-7,"maximized":false})",
                  std::nullopt},
        ParseCase{"SizeHuge",
                  R"({"x":10,"y":20,"width":4000000000,"height":700,"maximized":false})",
                  std::nullopt},
        ParseCase{"PositionBeyondUint64",
                  R"({"x":18446744073709551615,"y":20,"width":900,"height":700,"maximized":false})",
                  std::nullopt},
        ParseCase{"MaximisedAsText",
                  R"({"x":10,"y":20,"width":900,"height":700,"maximized":"true"})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowStateFormat, ReadsBackWhatItWrote) {
  // Covers negative positions and both values of the flag, so the writer and the parser cannot
  // drift apart on a sign or a boolean.
  for (const WindowState& s :
       {WindowState{{-1280, -3, 788, 520}, true}, WindowState{{2000, 40, 1400, 900}, false}}) {
    EXPECT_EQ(parse_window_state(format_window_state(s)), s);
  }
}

struct PlaceCase {
  const char* name;
  std::optional<WindowState> stored;
  std::vector<WindowRect> monitors;  // work areas, primary first
  // The order here is width, height, x, y, maximised, while a WindowRect starts with x and y. The
  // position is optional and stays empty when no monitor is known.
  WindowPlacement want;
};

class PlaceWindow : public ::testing::TestWithParam<PlaceCase> {};

// Each row goes through place_window with the same size rules, so only the stored state and the
// monitor list vary.
TEST_P(PlaceWindow, FollowsTheRules) {
  const PlaceCase& c = GetParam();
  EXPECT_EQ(place_window(c.stored, c.monitors, kRules), c.want);
}

const WindowRect kFullHd{0, 0, 1920, 1080};
// A 32 pixel bar at the top moves the start down and shortens the height, so the bottom edge is
// still at 1080.
const WindowRect kUnderTopBar{0, 32, 1920, 1048};
// Begins at x 1920, just where kFullHd ends, so the two stand side by side without a gap or
// overlap.
const WindowRect kRightOfIt{1920, 0, 1280, 1024};

// Shortens the rows for a window stored while not maximised; the arguments are position first,
// then size.
WindowState normal(int x, int y, int w, int h) {
  return {{x, y, w, h}, false};
}

// Centring halves the room left in the work area and adds its origin: (1920 - 800) / 2 = 560 and
// (1080 - 600) / 2 = 240, or 32 + (1048 - 600) / 2 = 256 under the bar. A stored position is kept
// only if the top edge lies inside a work area with at least 64 pixels below it and 64 pixels of
// width show; the rows with 63 and 64 fix both limits. The minimum size wins over a smaller
// screen, and the window then starts at 0, 0 instead of a negative position.
INSTANTIATE_TEST_SUITE_P(
    Table, PlaceWindow,
    ::testing::Values(
        PlaceCase{"FirstRunCentred", std::nullopt, {kFullHd}, {800, 600, 560, 240, false}},
        PlaceCase{"FirstRunCentredInTheWorkArea",
                  std::nullopt,
                  {kUnderTopBar},
                  {800, 600, 560, 256, false}},
        PlaceCase{"FirstRunOnTheSecondMonitorListedFirst",
                  std::nullopt,
                  {kRightOfIt, kFullHd},
                  {800, 600, 2160, 212, false}},
        PlaceCase{"StoredKept", normal(100, 50, 1200, 800), {kFullHd}, {1200, 800, 100, 50, false}},
        PlaceCase{"MaximisedKeepsItsNormalGeometry",
                  WindowState{{100, 50, 1200, 800}, true},
                  {kFullHd},
                  {1200, 800, 100, 50, true}},
        PlaceCase{"BelowTheMinimumRaised",
                  normal(100, 50, 400, 300),
                  {kFullHd},
                  {788, 520, 100, 50, false}},
        PlaceCase{"LargerThanItsMonitorLowered",
                  normal(0, 0, 3000, 2000),
                  {kFullHd},
                  {1920, 1080, 0, 0, false}},
        PlaceCase{"OnTheSecondMonitorKept",
                  normal(2000, 100, 900, 700),
                  {kFullHd, kRightOfIt},
                  {900, 700, 2000, 100, false}},
        PlaceCase{"OnAMonitorThatIsGoneCentredOnThePrimary",
                  normal(2000, 100, 900, 700),
                  {kFullHd},
                  {900, 700, 510, 190, false}},
        PlaceCase{"TitleBarAboveTheScreenCentred",
                  normal(100, -200, 900, 700),
                  {kFullHd},
                  {900, 700, 510, 190, false}},
        PlaceCase{"TitleBarUnderTheTopBarCentred",
                  normal(100, 10, 900, 700),
                  {kUnderTopBar},
                  {900, 700, 510, 206, false}},
        PlaceCase{"TopEdgeTooCloseToTheBottomCentred",
                  normal(100, 1080 - 63, 900, 700),
                  {kFullHd},
                  {900, 700, 510, 190, false}},
        PlaceCase{"TopEdgeJustHighEnoughKept",
                  normal(100, 1080 - 64, 900, 700),
                  {kFullHd},
                  {900, 700, 100, 1016, false}},
        PlaceCase{"OnlyAStripOnTheLeftCentred",
                  normal(-900 + 63, 100, 900, 700),
                  {kFullHd},
                  {900, 700, 510, 190, false}},
        PlaceCase{"EnoughOnTheLeftKept",
                  normal(-900 + 64, 100, 900, 700),
                  {kFullHd},
                  {900, 700, -836, 100, false}},
        PlaceCase{"OnlyAStripOnTheRightCentred",
                  normal(1920 - 63, 100, 900, 700),
                  {kFullHd},
                  {900, 700, 510, 190, false}},
        PlaceCase{"ScreenSmallerThanTheMinimum",
                  std::nullopt,
                  {{0, 0, 640, 480}},
                  {788, 520, 0, 0, false}},
        PlaceCase{"NoMonitorKnownLeavesThePositionToTheSystem",
                  normal(100, 50, 400, 300),
                  {},
                  {788, 520, std::nullopt, std::nullopt, false}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowStateFile, MissingOrDamagedFileGivesNothing) {
  TempDir dir;
  const auto file = dir.path() / kWindowStateFileName;
  // Nothing has been saved yet, which is the ordinary first run, and it gives the same answer as
  // damage does.
  EXPECT_EQ(load_window_state(file), std::nullopt);
  testing::write_text(file, "{\"x\":1,");
  EXPECT_EQ(load_window_state(file), std::nullopt);
  // A folder where the file should be cannot be read as one.
  const auto folder = dir.path() / "folder";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(load_window_state(folder), std::nullopt);
}

TEST(WindowStateFile, SavedOwnerOnlyInANewOwnerOnlyFolderAndReadBack) {
  TempDir dir;
  // Neither "data" nor "vesk-ssh" exists yet, so the first save has to create both levels.
  const auto folder = dir.path() / "data" / "vesk-ssh";
  const auto file = folder / kWindowStateFileName;
  const WindowState first{{10, 20, 900, 700}, false};
  const WindowState second{{30, 40, 1000, 800}, true};
  ASSERT_TRUE(save_window_state(file, first).ok());
  // Saving again goes over an existing file, so the check below proves replacement and not just
  // creation.
  ASSERT_TRUE(save_window_state(file, second).ok());
  EXPECT_EQ(load_window_state(file), second);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Checked after the second save, so a rewrite must not loosen the mode either.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing but the file is left behind by the two writes.
  int entries = 0;
  // A temporary file that a save failed to rename or remove would show up here as a second entry.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(WindowStateFile, AFailedSaveReportsItAndKeepsThePreviousState) {
  TempDir dir;
  const auto file = dir.path() / kWindowStateFileName;
  const WindowState kept{{10, 20, 900, 700}, false};
  ASSERT_TRUE(save_window_state(file, kept).ok());
  // A save into a "folder" that is a file fails without touching anything.
  EXPECT_FALSE(save_window_state(file / "inner.json", {{0, 0, 800, 600}, true}).ok());
  // Shows that the failed save neither damaged nor replaced the regular file that stood in its
  // path.
  EXPECT_EQ(load_window_state(file), kept);
}

// The normal geometry when the maximised state arrives, for the orders in which window managers
// report things. Each case: the geometries seen while not maximised, the maximised size, the
// answer.
TEST(NormalGeometry, TheGeometryBeforeTheMaximiseIsKept) {
  const WindowRect first{240, 100, 800, 600};
  const WindowRect resized{100, 80, 900, 650};
  const WindowRect maxed{0, 0, 1280, 800};
  struct Case {
    const char* what;
    std::vector<WindowRect> seen;
    std::optional<WindowRect> expected;
  };
  // The answer is the newest geometry whose size differs from the maximised one. In the second row
  // 1280x800 is passed over and 900x650 at 100, 80 is found. The third row shares the corner 0, 0
  // with the maximised window but not its size, so position alone must not rule a geometry out.
  const Case cases[] = {
      {"state reported before the size", {first, resized}, resized},
      {"size reported before the state", {first, resized, maxed}, resized},
      {"moved to the corner, then resized",
       {first, resized, {0, 0, 900, 650}, maxed},
       WindowRect{0, 0, 900, 650}},
      {"opened maximised", {maxed}, std::nullopt},
      {"nothing seen", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    NormalGeometry g;
    for (const auto& r : c.seen) g.seen(r);
    // Only the size is passed, so a maximised report is recognised by width and height wherever it
    // was placed.
    EXPECT_EQ(g.before_maximised(maxed.width, maxed.height), c.expected) << c.what;
  }
}

// The history is bounded: once the one geometry of another size has been pushed out, there is no
// normal geometry left to return.
TEST(NormalGeometry, KeepsOnlyTheNewestGeometries) {
  NormalGeometry g;
  g.seen({0, 0, 900, 650});
  for (std::size_t i = 0; i < NormalGeometry::kKept; ++i) g.seen({0, 0, 1280, 800});
  // The changing x makes each of these a different geometry, so kKept of them displace the 900x650
  // one even if equal reports in a row were stored once. The cast is needed because a size_t does
  // not convert to int inside braces.
  for (std::size_t i = 0; i < NormalGeometry::kKept; ++i)
    g.seen({static_cast<int>(i), 0, 1280, 800});
  EXPECT_EQ(g.before_maximised(1280, 800), std::nullopt);
}

}  // namespace
}  // namespace quon
