// The host file helpers on Windows: paths are UTF-8 texts that must reach the system as UTF-16,
// never through the ANSI code page, which cannot hold most Chinese names; and a Windows path is
// cut at backslashes as well as slashes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host_files/dialogs.h"
#include "host_files/local_paths.h"
#include "host_files/upload_sources.h"
#include "sys/local_files.h"
#include "windows/windows_test_support.h"

namespace quon::test {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(LocalPathsWindows, TheLastNamePartIsCutAtEitherSeparator) {
  const struct {
    std::string path;
    std::optional<std::string> name;
  } cases[] = {
      {"C:\\Users\\u\\资料", "资料"},
      {"C:\\Users\\u\\资料\\", "资料"},
      {"C:\\Users\\u\\资料\\.", "资料"},
      {"C:/Users/u/资料", "资料"},
      {"C:\\Users/u\\报告.txt", "报告.txt"},
      {"\\\\server\\share\\文件夹", "文件夹"},
      {"资料", "资料"},
      {"C:\\", std::nullopt},
      {"C:", std::nullopt},
      {"C:\\Users\\..", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(last_name_part(c.path), c.name) << c.path;
  }
}

TEST(UploadSourcesWindows, AFolderWithChineseNamesIsExpandedThroughUtf16Paths) {
  quon::testing::TempDir dir;
  const fs::path top = dir.path() / fs_path("资料");
  write_file(top / fs_path("报告.txt"), "一");
  write_file(top / fs_path("子目录") / fs_path("数据.bin"), "二");
  write_file(top / "Z.txt", "three");
  fs::create_directories(top / fs_path("空目录"));
  const fs::path lone = dir.path() / fs_path("单独 文件.md");
  write_file(lone, "四");

  const std::string top_text = path_text(top);
  auto r = expand_upload_sources({top_text, path_text(lone), top_text + "\\"});
  ASSERT_TRUE(r.ok()) << r.error();
  const std::vector<UploadSource> top_files = {
      // Bytewise UTF-8 order: ASCII first, then 子 (E5) before 报 (E6); the empty folder adds
      // nothing.
      {top_text + "\\Z.txt", "资料/Z.txt"},
      {top_text + "\\子目录\\数据.bin", "资料/子目录/数据.bin"},
      {top_text + "\\报告.txt", "资料/报告.txt"},
  };
  std::vector<UploadSource> want = top_files;
  want.push_back({path_text(lone), "单独 文件.md"});
  // A trailing separator names the same folder.
  want.insert(want.end(), top_files.begin(), top_files.end());
  EXPECT_EQ(r.value(), want);
  // Each source names its file: what the upload will open.
  for (const auto& s : r.value()) {
    EXPECT_TRUE(fs::is_regular_file(fs_path(s.localPath))) << s.localPath;
  }
  EXPECT_EQ(read_bytes(fs_path(r.value()[1].localPath)), "二");
}

TEST(UploadSourcesWindows, AMissingChinesePathIsNamedInTheFailure) {
  quon::testing::TempDir dir;
  const std::string missing = path_text(dir.path() / fs_path("没有这个"));
  auto r = expand_upload_sources({missing});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("读取拖拽源失败：" + missing + " (", 0), 0u) << r.error();
}

TEST(AutomationDialogsWindows, AnAnswerFileInAChineseFolderIsReadAndLoggedBeside) {
  quon::testing::TempDir dir;
  const fs::path answers = dir.path() / fs_path("测试 答案") / fs_path("答案.json");
  write_file(answers,
             R"([{"dialog": "files", "paths": ["C:\\数据\\a.txt"]}, {"path": "D:\\下载"}])");
  auto dialogs = make_automation_dialogs(path_text(answers));
  auto files = dialogs->pick_files("C:\\起点");
  ASSERT_TRUE(files.ok()) << files.error();
  ASSERT_TRUE(files.value().has_value());
  EXPECT_EQ(*files.value(), std::vector<std::string>{"C:\\数据\\a.txt"});
  auto folder = dialogs->pick_folder("C:\\起点");
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_EQ(folder.value(), std::optional<std::string>("D:\\下载"));

  fs::path log = answers;
  log += ".log";
  const std::string logged = read_bytes(log);
  EXPECT_NE(logged.find(R"({"dialog":"files","startDir":"C:\\起点"})"), std::string::npos)
      << logged;
  EXPECT_NE(logged.find(R"({"dialog":"folder","startDir":"C:\\起点"})"), std::string::npos)
      << logged;
}

}  // namespace
}  // namespace quon::test
