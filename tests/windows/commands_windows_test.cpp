// The Windows build's command table driven as the page drives it, by name with JSON arguments:
// the server store in an owner-only data folder, and the pickers answered from a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/command_table.h"
#include "harness/recording_sink.h"
#include "host_files/dialogs.h"
#include "sys/local_files.h"
#include "sys/win_security.h"
#include "windows/windows_test_support.h"

namespace quon::test {
namespace {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CommandsWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / fs_path("数据") / "vesk-ssh";
    answers_ = dir_.path() / "answers.json";
    auto state = init_app_state(path_text(data_), std::nullopt);
    ASSERT_TRUE(state.ok()) << state.error();
    state_ = state.value();
    table_ = build_command_table(
        AppContext{state_, sink_, path_text(data_), make_automation_dialogs(path_text(answers_))});
  }

  CommandOutcome call(const std::string& name, const Json& args = Json::object()) {
    const Command* c = table_.find(name);
    if (!c) return fail(std::string("unknown command ") + name);
    return run_command(*c, args);
  }

  void answer(const Json& answers) { std::ofstream(answers_) << answers.dump(); }

  quon::testing::TempDir dir_;
  fs::path data_;
  fs::path answers_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<AppState> state_;
  CommandTable table_;
};

TEST_F(CommandsWindowsTest, ServersAreKeptEncryptedInAnOwnerOnlyDataFolderAcrossRestarts) {
  Json in = {{"name", "网站"},
             {"host", "10.0.0.5"},
             {"port", 22},
             {"username", "deploy"},
             {"password", "s3cret-密码"}};
  auto added = call("add_server", {{"input", in}});
  ASSERT_TRUE(added.ok()) << added.error();

  const std::string on_disk = read_bytes(data_ / "servers.json");
  EXPECT_NE(on_disk.find("10.0.0.5"), std::string::npos);
  EXPECT_EQ(on_disk.find("s3cret"), std::string::npos) << "password stored in the clear";
  for (const fs::path& p : {data_, data_ / "servers.json", data_ / "key.b64"}) {
    ASSERT_TRUE(fs::exists(p)) << p.string();
    // Wine keeps no security descriptor beyond the Unix mode bits.
    if (quon::testing::running_under_wine()) continue;
    auto owner_only = platform::is_owner_only(p);
    ASSERT_TRUE(owner_only.ok()) << p.string() << ": " << owner_only.error().display();
    EXPECT_TRUE(owner_only.value()) << p.string();
  }

  // A second start reads the same store back.
  auto again = init_app_state(path_text(data_), std::nullopt);
  ASSERT_TRUE(again.ok()) << again.error();
  CommandTable second = build_command_table(AppContext{again.value(), sink_, path_text(data_)});
  auto list = run_command(*second.find("get_server_list"), Json::object());
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list.value().size(), 1u);
  EXPECT_EQ(list.value()[0]["name"], "网站");
  EXPECT_FALSE(list.value()[0].contains("password"));
}

TEST_F(CommandsWindowsTest, PickersTakeTheirAnswersFromTheFileAndABackupReplacesTheChosenFile) {
  const fs::path target = dir_.path() / fs_path("备份.bak");
  std::ofstream(target) << "old backup";
  answer(Json::array({{{"dialog", "files"}, {"paths", {"C:\\a.txt", "C:\\b.txt"}}},
                      {{"dialog", "folder"}, {"cancel", true}},
                      {{"dialog", "save"}, {"path", path_text(target)}}}));

  auto files = call("pick_upload_files");
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(files.value(), Json({"C:\\a.txt", "C:\\b.txt"}));
  auto folder = call("pick_download_target_dir");
  ASSERT_TRUE(folder.ok()) << folder.error();
  EXPECT_TRUE(folder.value().is_null());
  // The folder picker starts in the download folder, made inside the data folder first.
  EXPECT_TRUE(fs::is_directory(data_ / "download"));
  auto save = call("pick_backup_save_path", {{"defaultFileName", "quon.bak"}});
  ASSERT_TRUE(save.ok()) << save.error();
  EXPECT_EQ(save.value(), path_text(target));

  // Bytes as given: no CR added before the LF on the way to the disk.
  const std::string content = "line one\nline two\n备份";
  auto saved = call("save_backup_file", {{"path", save.value()}, {"content", content}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(read_bytes(target), content);
  // The swap leaves no temporary file beside the backup.
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_NE(e.path().filename().string().rfind(".quon-backup-", 0), 0u) << e.path().string();

  // A new file is written as well, and a folder in the way is reported, not replaced.
  const fs::path fresh = dir_.path() / "new.bak";
  ASSERT_TRUE(call("save_backup_file", {{"path", path_text(fresh)}, {"content", "x"}}).ok());
  EXPECT_EQ(read_bytes(fresh), "x");
  fs::create_directories(dir_.path() / "folder.bak");
  EXPECT_FALSE(
      call("save_backup_file", {{"path", path_text(dir_.path() / "folder.bak")}, {"content", "x"}})
          .ok());
}

}  // namespace
}  // namespace quon::test
