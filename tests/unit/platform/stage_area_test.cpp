// Where dropped files are staged: owner-only under the data folder, this launch's own, cleaned.
#include "shell/browser/stage_area.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "unit/store/store_fixture.h"

namespace quon {
namespace {
namespace fs = std::filesystem;

// Gives only the nine permission bits. The struct starts zeroed and the result of stat is not
// looked at, so a path that cannot be read gives mode 0 and fails a comparison with 0700.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(StageArea, LivesOwnerOnlyUnderTheDataFolderAndGoesAtExit) {
  testing::TempDir data;
  // Declared outside the block so that the path can still be checked after the area, which lives
  // only inside it, is destroyed.
  std::string root;
  {
    auto area = StageArea::open(data.path() / "vesk-ssh");
    ASSERT_TRUE(area.ok()) << area.error();
    root = area.value()->root();
    EXPECT_EQ(fs::path(root).parent_path(), staging_parent(data.path() / "vesk-ssh"));
    EXPECT_EQ(mode_of(root), 0700u);
    EXPECT_EQ(mode_of(fs::path(root).parent_path()), 0700u);
    EXPECT_GT(area.value()->max_file_bytes(), 0u);
    EXPECT_LE(area.value()->max_file_bytes(), StageArea::kMaxFileBytes);
    // Leaves the folder non-empty, so the clean-up has to remove contents as well as the folder.
    std::ofstream(fs::path(root) / "f") << "x";
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST(StageArea, StartRemovesWhatAnEndedLaunchLeftButNotARunningOnes) {
  testing::TempDir data;
  const fs::path parent = staging_parent(data.path());
  fs::create_directories(parent / "launch-crashed" / "batch");
  std::ofstream(parent / "launch-crashed" / "batch" / "file") << "left behind";

  auto running = StageArea::open(data.path());
  ASSERT_TRUE(running.ok());
  EXPECT_FALSE(fs::exists(parent / "launch-crashed"));
  std::ofstream(fs::path(running.value()->root()) / "mine") << "in use";

  // The first area is still open here, so this start must tell a live folder from one left by an
  // ended launch.
  auto second = StageArea::open(data.path());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second.value()->root(), running.value()->root());
  EXPECT_TRUE(fs::exists(fs::path(running.value()->root()) / "mine"));
}

// Each upload holds what it announced from before its body is read until its request ends, so
// several side by side cannot each pass the rule and fill the disk together.
TEST(StageArea, UploadsInFlightShareTheRoomAboveTheReserve) {
  testing::TempDir data;
  // The second argument limits the free space counted: the reserve plus 100 leaves exactly 100
  // bytes to hand out.
  auto area = StageArea::open(data.path(), StageArea::kReserveBytes + 100);
  ASSERT_TRUE(area.ok()) << area.error();
  StageArea& stage = *area.value();
  EXPECT_EQ(stage.max_file_bytes(), 100u);

  auto first = stage.reserve(60);
  ASSERT_TRUE(first.has_value());
  // With 60 held, 40 are left, so 41 fails by one byte while the 40 asked for next fits exactly.
  EXPECT_FALSE(stage.reserve(41).has_value()) << "60 and 41 of 100";
  auto second = stage.reserve(40);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(stage.max_file_bytes(), 0u);

  first.reset();  // its request ended
  EXPECT_EQ(stage.max_file_bytes(), 60u);
  {
    auto moved = std::move(*second);
    // The optional still contains the moved-from hold, and destroying that must give nothing back:
    // 100 - 40 stays 60.
    second.reset();
    EXPECT_EQ(stage.max_file_bytes(), 60u) << "a moved hold is still held once";
    auto other = stage.reserve(20);
    ASSERT_TRUE(other.has_value());
    // Before this, 40 and 20 are held. The assignment must release the 40 and take over the 20,
    // which gives 100 - 20 = 80.
    moved = std::move(*other);
    EXPECT_EQ(stage.max_file_bytes(), 80u) << "the hold it replaced is let go";
  }
  EXPECT_EQ(stage.max_file_bytes(), 100u);

  // A request may end after the area has gone (the server winds down).
  auto late = stage.reserve(10);
  // Destroys the area while a hold is out, so the reference `stage` dangles from here on and the
  // hold's release must not depend on the area being alive.
  area.value().reset();
  late.reset();
}

TEST(StageArea, TheLargestFileLeavesTheReserveFreeBesideWhatIsHeld) {
  constexpr std::uint64_t R = StageArea::kReserveBytes;
  struct Case {
    std::uint64_t free_bytes, reserved, largest;
  };
  // The numbers are unsigned, so the row with more held than free must give 0 and not wrap round.
  // With R + 100 free and 40 held, 60 are left.
  for (const Case c : {
           Case{0, 0, 0},
           Case{R, 0, 0},
           Case{R + 1, 0, 1},
           Case{R + 100, 40, 60},
           Case{R + 100, 100, 0},
           Case{R, R + 100, 0},  // more held than is free (the disk filled from elsewhere)
           Case{R + 2 * StageArea::kMaxFileBytes, 0, StageArea::kMaxFileBytes},
       }) {
    EXPECT_EQ(StageArea::largest_file(c.free_bytes, c.reserved), c.largest)
        << c.free_bytes << " free, " << c.reserved << " held";
  }
}

TEST(StageArea, AFreeSpaceCapIsAWholeNumberOrNone) {
  // The last text is 2^64, one more than 64 bits can hold. "0" is a real cap of zero and differs
  // from having none.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {nullptr, std::nullopt},     {"", std::nullopt},
      {"1084227584", 1084227584u}, {"0", 0u},
      {"12MiB", std::nullopt},     {"-1", std::nullopt},
      {" 12", std::nullopt},       {"18446744073709551616", std::nullopt},
  };
  for (const auto& [text, cap] : cases) {
    EXPECT_EQ(StageArea::free_cap_from(text), cap) << (text ? text : "(unset)");
  }
}

}  // namespace
}  // namespace quon
