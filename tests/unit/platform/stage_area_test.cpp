// Where dropped files are staged: owner-only under the data folder, this launch's own, cleaned.
#include "platform/stage_area.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "unit/store/store_fixture.h"

namespace quon {
namespace {
namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(StageArea, LivesOwnerOnlyUnderTheDataFolderAndGoesAtExit) {
  testing::TempDir data;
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

  auto second = StageArea::open(data.path());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second.value()->root(), running.value()->root());
  EXPECT_TRUE(fs::exists(fs::path(running.value()->root()) / "mine"));
}

}  // namespace
}  // namespace quon
