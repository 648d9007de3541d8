// The host file commands driven as the page drives them: through the command table, with
// dialogs answered from a file.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "app/command_table.h"
#include "core/json.h"
#include "host_files/local_paths.h"
#include "unit/host_files/temp_dir.h"

namespace quon {
namespace {

using test::read_file;
using test::TempDir;

// Each test queues answers in a file, builds a command table over dialogs that read it, and calls
// commands by name. The log beside the answers file then shows which dialogs were asked for and
// with what. build has to come before call, because table_ starts out empty.
class HostFileCommands : public ::testing::Test {
 protected:
  // Builds the table as start-up does, with the data folder inside the test's folder.
  void build(std::shared_ptr<Dialogs> dialogs, const std::string& data_folder) {
    AppContext ctx;
    ctx.state = std::make_shared<AppState>();
    ctx.state->intent = std::make_shared<StartupIntent>(std::nullopt);
    ctx.data_folder = data_folder;
    ctx.dialogs = std::move(dialogs);
    // Replaces the whole table, so a test can build again with other dialogs, or with none, half
    // way through.
    table_ = build_command_table(ctx);
  }

  // Goes through the dispatcher as a page call does. These commands run on the UI thread, so
  // the answer has arrived by the time dispatch returns.
  CommandOutcome call(const std::string& name, const Json& args = Json::object()) {
    Dispatcher dispatcher(table_, pool_);
    // Stays empty until the callback runs, which keeps "no answer yet" apart from a failure and
    // from a null result. The callback holds a reference to this local, so call suits only
    // commands that answer before dispatch returns.
    std::optional<CommandOutcome> out;
    const bool known = dispatcher.dispatch(name, args, [&](bool ok, Json value) {
      if (ok) {
        out.emplace(std::move(value));
      } else {
        // A failure's value is read as a JSON string; another JSON type would throw here.
        out.emplace(fail(value.get<std::string>()));
      }
    });
    if (!known) return fail("no command " + name);
    if (!out) return fail(name + " did not answer on the calling thread");
    return std::move(*out);
  }

  // Opening the file truncates it, so each call replaces the whole queue. The temporary stream
  // closes at the end of the statement, and the text is on disk before the next command runs.
  void write_answers(const Json& answers) { std::ofstream(answers_) << answers.dump(); }

  // The log holds one JSON object per line. With no log file the loop never runs and the list is
  // empty, which is how tests show that no dialog was asked for.
  std::vector<Json> asked() {
    std::vector<Json> out;
    std::ifstream in(answers_ + ".log");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  // Declared first because the paths below are built from it; it also outlives them, the table and
  // the pool.
  TempDir t_;
  std::string answers_ = t_ / "answers.json";
  // Neither this folder nor its parent exists at the start, so a command that needs the download
  // folder has to create the whole chain.
  std::string data_ = t_ / "data/vesk-ssh";
  std::string download_ = data_ + "/download";
  CommandTable table_;
  TaskPool pool_{1};
};

TEST_F(HostFileCommands, EachPickerAnswersTheChoiceOrNullWhenCancelled) {
  write_answers(Json::parse(R"([
    {"paths": ["/srv/a.txt", "/srv/b c.txt"]},
    {"cancel": true},
    {"dialog": "folder", "path": "/srv/get"},
    {"cancel": true},
    {"path": "/srv/quon.bak"},
    {"cancel": true}
  ])"));
  build(make_automation_dialogs(answers_), data_);

  // The steps run in order and use up one answer each: the second step meets the first cancel, the
  // third meets "/srv/get", and so on.
  const struct {
    const char* command;
    Json args;
    Json result;
  } steps[] = {
      {"pick_upload_files", Json::object(), Json::parse(R"(["/srv/a.txt", "/srv/b c.txt"])")},
      {"pick_upload_files", {{"defaultDir", "/srv/up"}}, nullptr},
      {"pick_download_target_dir", Json::object(), "/srv/get"},
      {"pick_download_target_dir", Json::object(), nullptr},
      {"pick_backup_save_path", {{"defaultFileName", "quon.bak"}}, "/srv/quon.bak"},
      {"pick_backup_save_path", {{"defaultFileName", "quon.bak"}}, nullptr},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.command) + " " + s.args.dump());
    auto r = call(s.command, s.args);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, s.result);
  }

  struct stat st {};
  EXPECT_EQ(::stat(download_.c_str(), &st), 0) << "the download folder was not created";
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  const auto log = asked();
  // Cancelled dialogs are logged as well: three choices and three cancels make six entries.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0], (Json{{"dialog", "files"}, {"startDir", download_}}));
  EXPECT_EQ(log[1], (Json{{"dialog", "files"}, {"startDir", "/srv/up"}}));
  EXPECT_EQ(log[2], (Json{{"dialog", "folder"}, {"startDir", download_}}));
  EXPECT_EQ(log[4]["proposedName"], "quon.bak");
  EXPECT_EQ(log[4]["filter"], Json::parse(R"({"name": "Quon SSH 备份", "extensions": ["bak"]})"));
}

// An object rather than a bare path: the page tells a cancel ({"path": null}) from a process that
// can show no dialog at all (a failure), where it offers a text field instead.
TEST_F(HostFileCommands, TheKeyPickerAnswersAnObjectAndStartsInTheSshFolder) {
  write_answers(Json::parse(R"([
    {"dialog": "key", "path": "/srv/keys/id_ed25519"},
    {"cancel": true},
    {"dialog": "folder", "path": "/srv"}
  ])"));
  build(make_automation_dialogs(answers_), data_);
  auto chosen = call("pick_key_file");
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(*chosen, (Json{{"path", "/srv/keys/id_ed25519"}}));
  auto cancelled = call("pick_key_file");
  ASSERT_TRUE(cancelled.ok()) << cancelled.error();
  EXPECT_EQ(*cancelled, (Json{{"path", nullptr}}));
  // The third queued answer names the folder dialog, so the key picker must fail instead of
  // handing back "/srv".
  auto mismatched = call("pick_key_file");
  ASSERT_FALSE(mismatched.ok());
  EXPECT_NE(mismatched.error().find("meant for \"folder\""), std::string::npos)
      << mismatched.error();
  const auto log = asked();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], (Json{{"dialog", "key"}, {"startDir", ssh_key_folder()}}));
  // Compared with the account's entry in the user database, not with HOME, which a test run may
  // have pointed elsewhere.
  EXPECT_EQ(ssh_key_folder(), std::string(::getpwuid(::getuid())->pw_dir) + "/.ssh");

  build(nullptr, data_);
  auto none = call("pick_key_file");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), kNoDialogText);
}

TEST_F(HostFileCommands, ABlankDefaultDirStartsInTheDownloadFolder) {
  write_answers(Json::parse(R"([{"cancel": true}, {"cancel": true}])"));
  build(make_automation_dialogs(answers_), data_);
  // Whitespace alone and JSON null both count as no folder given.
  for (Json dir : {Json(" \t "), Json(nullptr)}) {
    auto r = call("pick_upload_files", {{"defaultDir", dir}});
    ASSERT_TRUE(r.ok()) << r.error();
  }
  for (const auto& req : asked()) EXPECT_EQ(req["startDir"], download_);
}

TEST_F(HostFileCommands, AnswersAppendedLaterAreTakenInTurn) {
  write_answers(Json::parse(R"([{"path": "/one"}])"));
  build(make_automation_dialogs(answers_), data_);
  EXPECT_EQ(*call("pick_download_target_dir"), "/one");

  auto none = call("pick_download_target_dir");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find("no answer left"), std::string::npos) << none.error();

  // The call that found nothing took nothing: the next one gets the entry appended next.
  write_answers(Json::parse(R"([{"path": "/one"}, {"path": "/two"}, {"path": "/three"}])"));
  // The rewritten file still begins with "/one", so the place in the queue has to survive the
  // rewrite: one entry was taken, the failed call took none, and the next is "/two".
  EXPECT_EQ(*call("pick_download_target_dir"), "/two");
  EXPECT_EQ(*call("pick_download_target_dir"), "/three");
}

TEST_F(HostFileCommands, AnAnswerForAnotherPickerIsRefused) {
  // Two ways for an answer not to fit: the first entry names another picker, the second names none
  // but holds a list where a single path is needed.
  write_answers(Json::parse(R"([{"dialog": "save", "path": "/x.bak"}, {"paths": ["/f"]}])"));
  build(make_automation_dialogs(answers_), data_);
  auto r = call("pick_upload_files");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("save"), std::string::npos) << r.error();
  auto folder = call("pick_download_target_dir");
  ASSERT_FALSE(folder.ok()) << "a list of paths is no answer for the folder picker";
}

TEST_F(HostFileCommands, AMissingArgumentIsRejectedBeforeAnyDialogOpens) {
  write_answers(Json::parse(R"([{"path": "/x.bak"}])"));
  build(make_automation_dialogs(answers_), data_);
  // The snake_case spelling does not stand in for defaultFileName, so the argument counts as
  // missing.
  auto r = call("pick_backup_save_path", {{"default_file_name", "x.bak"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "invalid args `defaultFileName` for command `pick_backup_save_path`: command "
            "pick_backup_save_path missing required key defaultFileName");
  EXPECT_TRUE(asked().empty());
  // The rejected call left the queue alone, so its only answer is still there for the corrected
  // call.
  EXPECT_EQ(*call("pick_backup_save_path", {{"defaultFileName", "x.bak"}}), "/x.bak");
}

TEST_F(HostFileCommands, TheDownloadFolderThatCannotBeMadeStopsOnlyTheFolderPicker) {
  t_.file("data");  // a file where the data folder's parent should be
  write_answers(Json::parse(R"([{"paths": ["/f"]}, {"path": "/never"}])"));
  build(make_automation_dialogs(answers_), data_);

  // The download folder would lie below "data", which is a plain file here, so creating it fails
  // with error 20 before a dialog is asked for.
  auto folder = call("pick_download_target_dir");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "Not a directory (os error 20)");
  EXPECT_TRUE(asked().empty()) << "the folder picker opened";

  // The files picker gets the first entry, which shows that the failed call took none, and it
  // opens even though the download folder cannot exist.
  auto files = call("pick_upload_files");
  ASSERT_TRUE(files.ok()) << files.error();
  EXPECT_EQ(*files, Json::array({"/f"}));
}

TEST_F(HostFileCommands, WithoutDialogsEveryPickerSaysNoneCanBeShown) {
  build(nullptr, data_);
  // The save picker gets its required name, so that its failure can only be about the dialogs.
  const std::pair<const char*, Json> pickers[] = {
      {"pick_upload_files", Json::object()},
      {"pick_download_target_dir", Json::object()},
      {"pick_backup_save_path", {{"defaultFileName", "x.bak"}}},
  };
  for (const auto& [name, args] : pickers) {
    SCOPED_TRACE(name);
    auto r = call(name, args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kNoDialogText);
  }
}

TEST_F(HostFileCommands, SaveAndExpandAnswerAsThePageExpects) {
  build(nullptr, data_);
  const std::string backup = t_ / "out.bak";
  auto saved = call("save_backup_file", {{"path", backup}, {"content", "密文"}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, nullptr);
  EXPECT_EQ(read_file(backup), "密文");

  auto bad = call("save_backup_file", {{"path", t_ / "no/such/x.bak"}, {"content", ""}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "No such file or directory (os error 2)");

  // The padded path comes back trimmed and the empty one is dropped; relativePath is just the
  // file's own name.
  auto expanded = call("expand_upload_sources", {{"paths", {" " + backup + " ", ""}}});
  ASSERT_TRUE(expanded.ok()) << expanded.error();
  EXPECT_EQ(expanded->dump(),
            Json::array({{{"localPath", backup}, {"relativePath", "out.bak"}}}).dump());

  auto not_list = call("expand_upload_sources", {{"paths", backup}});
  ASSERT_FALSE(not_list.ok());
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(not_list.error().rfind("invalid args `paths` for command `expand_upload_sources`", 0),
            0u)
      << not_list.error();
}

// Dialogs with a modal loop of their own (the Windows ones) are shown from a worker: while one is
// open, the UI thread answers other calls; the picker answers when its dialog closes.
TEST_F(HostFileCommands, PickersShownOffTheMainLoopLeaveTheUiThreadFree) {
  // Two promises make the timing certain: the picker sets opened once it is running, and the test
  // sets closed to let it return. A promise can be set only once, so an instance serves a single
  // pick_files call.
  class HeldOpen final : public Dialogs {
   public:
    bool shown_off_the_main_loop() const override { return true; }
    PickResult<std::vector<std::string>> pick_files(const std::string&) override {
      opened.set_value();
      // Bounded, so that a picker wrongly shown on the calling thread fails instead of hanging.
      closed.get_future().wait_for(std::chrono::seconds(60));
      return std::optional<std::vector<std::string>>({"/srv/held.txt"});
    }
    PickResult<std::string> pick_folder(const std::string&) override { return fail("unused"); }
    PickResult<std::string> pick_save_path(const std::string&, const FileFilter&) override {
      return fail("unused");
    }
    std::promise<void> opened;
    std::promise<void> closed;
  };
  auto dialogs = std::make_shared<HeldOpen>();
  build(dialogs, data_);
  // Dispatched directly because call() treats a command that has not answered by the time dispatch
  // returns as failed.
  Dispatcher dispatcher(table_, pool_);
  std::promise<Json> picked;
  ASSERT_TRUE(dispatcher.dispatch("pick_upload_files", Json::object(),
                                  [&](bool, Json value) { picked.set_value(std::move(value)); }));
  // Waits until the worker is inside pick_files; without this the next call might run before the
  // dialog is open and prove nothing.
  dialogs->opened.get_future().wait();

  // The dialog is open; a call made on the UI thread meanwhile is answered there and then.
  const std::string file = t_ / "a.txt";
  std::ofstream(file) << "a";
  // The pool's only worker is held by the dialog, so this can succeed only by running on the
  // calling thread.
  auto expanded = call("expand_upload_sources", {{"paths", {file}}});
  ASSERT_TRUE(expanded.ok()) << expanded.error();
  EXPECT_EQ(expanded->size(), 1u);

  auto answer = picked.get_future();
  // A wait of zero seconds just polls: timeout means the picker has not answered while its dialog
  // is open.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  dialogs->closed.set_value();
  EXPECT_EQ(answer.get(), Json::parse(R"(["/srv/held.txt"])"));
  // The answer can arrive while the worker is still leaving the callback, which refers to the
  // local promise, so the pool must be idle before the locals go.
  EXPECT_TRUE(pool_.wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
}

}  // namespace
}  // namespace quon
