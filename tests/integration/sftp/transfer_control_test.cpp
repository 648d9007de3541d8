// Stopping transfers and running the file commands side by side, through the dispatcher and its
// worker threads as the shells drive them.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "commands/cancel.h"
#include "commands/dispatcher.h"
#include "sftp/sftp_commands.h"
#include "sftp/transfers.h"
#include "sftp_fixture.h"

namespace quon::test {
namespace {

// Records every event and, at the first one named `trigger`, runs `on_trigger` (once).
class TriggerSink final : public EventSink {
 public:
  TriggerSink(std::string_view trigger, std::function<void()> on_trigger)
      : trigger_(trigger), on_trigger_(std::move(on_trigger)) {}
  // Only a "progress" payload fires the callback, so the "starting" event of the same name passes
  // by. The callback runs inside the emitting call and before the event is recorded, which puts a
  // cancel at a fixed point: after one reported chunk, before the transfer can go on to the next.
  void emit(std::string_view event, Json payload) override {
    if (event == trigger_ && payload.value("status", "") == "progress" && on_trigger_) {
      // The member is emptied before the callback is called, so later progress events, or one
      // emitted from within the callback itself, find it empty and only get recorded.
      std::exchange(on_trigger_, nullptr)();
    }
    inner.emit(event, std::move(payload));
  }
  RecordingSink inner;

 private:
  // Held as a string of its own, so the sink does not depend on how long the caller's view stays
  // valid.
  std::string trigger_;
  std::function<void()> on_trigger_;
};

using TransferControl = SftpTest;

TEST_F(TransferControl, CancelledUploadStopsAtItsNextChunkAndLeavesNoRemoteFile) {
  const std::string local = local_.path() + "/big.bin";
  // A sparse file costs no real disk space. At 64 KiB a chunk, 512 MiB would take 8192 progress
  // events, which leaves plenty of transfer to cut short.
  ASSERT_EQ(run_shell("truncate -s 512M '" + local + "'"), 0);
  auto set = std::make_shared<CancelSet>();
  // The id has to be in the set before the upload starts, because the callback cancels by that id
  // and the upload only watches the token.
  auto running = set->add("up-1");
  TriggerSink sink(kEventUploadProgress, [&] { set->cancel("up-1"); });
  const std::string name = ".quon-upload-cancel";
  auto r = upload_file(sink, *pool_, info(),
                       UploadRequest{"term-1", "up-1", local, remote_, name, running.token()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "ssh error: transfer cancelled");
  // The remote folder lies on this same machine, so plain file calls can check what the server
  // side holds.
  EXPECT_NE(::access((remote_ + "/" + name).c_str(), F_OK), 0) << "the partial file stayed";
  const auto statuses = sink.inner.statuses(kEventUploadProgress);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "completed"), 0);
  // The count includes "starting". The bound of 64 leaves slack for chunks already under way, yet
  // is below one percent of the 8192 a full upload would report.
  EXPECT_LT(statuses.size(), 64u) << "it did not stop at the next chunk";
}

TEST_F(TransferControl, CancelledDownloadRemovesBothArchives) {
  // The content is nothing but zero bytes and no real archive. That does not matter here, since
  // the cancel comes while bytes are still arriving and unpacking is never reached.
  const std::string archive = remote_ + "/.quon-download-x.tar.gz";
  ASSERT_EQ(run_shell("truncate -s 512M '" + archive + "'"), 0);
  chown_remote();
  const std::string into = local_.path() + "/down";
  auto set = std::make_shared<CancelSet>();
  auto running = set->add("dl-1");
  TriggerSink sink(kEventDownloadProgress, [&] { set->cancel("dl-1"); });
  auto r = download_archive(
      sink, *pool_, info(),
      DownloadRequest{"term-1", "dl-1", archive, into, std::nullopt, running.token()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "ssh error: transfer cancelled");
  EXPECT_NE(::access(local_archive_path(into, "dl-1").c_str(), F_OK), 0);
  // The source goes too, although it was complete before the download began: a cancelled download
  // is expected to clean up the remote side as well as its own partial copy.
  EXPECT_NE(::access(archive.c_str(), F_OK), 0) << "the remote archive stayed";
  const auto statuses = sink.inner.statuses(kEventDownloadProgress);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "extracting"), 0);
}

// The page's cancel button, through the command table: the command finds the transfer by its id,
// leaves every other transfer alone and says whether it found one.
TEST_F(TransferControl, CancelCommandStopsTheRunningUploadByIdAndAnswersWhetherItRan) {
  const std::string local = local_.path() + "/big.bin";
  // Sparse: large enough to be still moving when the cancel comes, even on a fast loopback.
  ASSERT_EQ(run_shell("truncate -s 4G '" + local + "'"), 0);
  auto sink = std::make_shared<RecordingSink>();
  auto transfers = std::make_shared<CancelSet>();
  CommandTable table;
  const ConnectionInfo known = info();
  // The lookup answers every session id with the same server, so "term-1" needs no open terminal
  // behind it.
  register_sftp_commands(
      table, pool_, sink,
      [known](const std::string&) { return std::optional<ConnectionInfo>(known); }, transfers);
  const Command* cancel = table.find("ssh_cancel_transfer");
  ASSERT_NE(cancel, nullptr);
  // Cancelling must not need a free worker: queued behind the transfers it is meant to stop, it
  // would come too late.
  EXPECT_EQ(cancel->runs_on, RunsOn::UiThread);
  // Runs the command directly on the test's thread, not through the dispatcher. A failed call
  // yields a null Json, which also fails the caller's comparison with an object.
  auto cancel_call = [&](const std::string& id) {
    auto r = run_command(*cancel, {{"transferId", id}});
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  };
  EXPECT_EQ(cancel_call("up-c"), Json({{"found", false}})) << "nothing runs yet";
  EXPECT_FALSE(run_command(*cancel, Json::object()).ok()) << "the id is required";

  TaskPool workers(2);
  Dispatcher dispatcher(std::move(table), workers);
  std::promise<std::pair<bool, Json>> answered;
  const std::string name = ".quon-upload-cancel-cmd";
  ASSERT_TRUE(dispatcher.dispatch("ssh_upload_file",
                                  {{"sessionId", "term-1"},
                                   {"transferId", "up-c"},
                                   {"localPath", local},
                                   {"remoteDir", remote_},
                                   {"remoteName", name}},
                                  [&](bool ok, Json v) {
                                    // A promise takes one value only, so a second answer to the
                                    // same call would throw here instead of going unnoticed.
                                    answered.set_value({ok, std::move(v)});
                                  }));
  auto answer = answered.get_future();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The first event is "starting" and the next ones report chunks, so three events mean that at
  // least two chunks have gone out and the upload is really running.
  while (sink->payloads(kEventUploadProgress).size() < 3) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << sink->everything();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Another id finds nothing and stops nothing.
  EXPECT_EQ(cancel_call("up-other"), Json({{"found", false}}));
  // Counting onward from here shows that the upload still moves after the foreign cancel: with 10
  // events seen, the loop waits for the 13th.
  const auto seen = sink->payloads(kEventUploadProgress).size();
  while (sink->payloads(kEventUploadProgress).size() < seen + 3) {
    // A wait of zero seconds only polls. A ready answer means the upload is over and no more
    // events will come, so the test fails here instead of looping on.
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the upload ended: " << sink->everything();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // "found" only says that the id was known and told to stop. That the upload did stop is shown by
  // its answer below.
  EXPECT_EQ(cancel_call("up-c"), Json({{"found", true}}));
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto [ok, value] = answer.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(value, Json("ssh error: transfer cancelled"));
  EXPECT_FALSE(std::filesystem::exists(remote_ + "/" + name)) << "the partial file stayed";
  // The answer can arrive while the worker is still leaving the command, so the pool has to be
  // idle before the set is checked for leftovers.
  EXPECT_TRUE(workers.wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  // Once it has ended there is nothing left to find.
  EXPECT_EQ(cancel_call("up-c"), Json({{"found", false}}));
  EXPECT_EQ(transfers->size(), 0u);
}

TEST(TransferControlFaults, ListingAnswersWhileFourTransfersRunAndEndingStopsThemAll) {
  FaultSetup f({"slow_data"});
  if (!f.server) GTEST_SKIP() << f.why;
  const std::string local = f.dir.path() + "/up.bin";
  // 16 MiB makes 256 chunks for each upload, enough on the slowed link to outlast the listing.
  write_file(local, pattern_bytes(16 << 20));
  auto sink = std::make_shared<RecordingSink>();
  auto transfers = std::make_shared<CancelSet>();
  CommandTable table;
  const ConnectionInfo known = f.info();
  register_sftp_commands(
      table, f.pool, sink,
      [known](const std::string&) { return std::optional<ConnectionInfo>(known); }, transfers);
  // There are as many workers as uploads. If the listing had to queue behind them, it would answer
  // only after one had ended, which the check after the listing catches.
  TaskPool pool(4);
  Dispatcher dispatcher(std::move(table), pool);

  struct Answer {
    std::promise<std::pair<bool, Json>> done;
  };
  // Each answer sits in its own heap block, because the callbacks keep raw pointers to them and
  // the vector moves its elements when it grows.
  std::vector<std::unique_ptr<Answer>> uploads;
  for (int i = 0; i < 4; ++i) {
    uploads.push_back(std::make_unique<Answer>());
    Json args = {{"sessionId", "term-f"},
                 {"transferId", "up-" + std::to_string(i)},
                 {"localPath", local},
                 {"remoteDir", "/"},
                 {"remoteName", ".quon-upload-" + std::to_string(i)}};
    ASSERT_TRUE(
        dispatcher.dispatch("ssh_upload_file", args, [a = uploads.back().get()](bool ok, Json v) {
          a->done.set_value({ok, std::move(v)});
        }));
  }
  std::vector<std::future<std::pair<bool, Json>>> upload_answers;
  for (auto& u : uploads) upload_answers.push_back(u->done.get_future());
  // All four are moving data before the listing is asked for.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // Collected by transfer id, since one quick upload alone could send four events: "up-0"
    // reporting four times still counts as one.
    std::set<std::string> moving;
    for (const auto& p : sink->payloads(kEventUploadProgress))
      if (p["status"] == "progress") moving.insert(p["transferId"]);
    if (moving.size() == 4) break;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << sink->everything();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::promise<std::pair<bool, Json>> listed;
  ASSERT_TRUE(dispatcher.dispatch(
      "ssh_list_remote_dir", {{"sessionId", "term-f"}, {"remoteDir", "/"}}, [&](bool ok, Json v) {
        listed.set_value({ok, std::move(v)});
      }));
  auto listing = listed.get_future();
  ASSERT_EQ(listing.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [ok, value] = listing.get();
  EXPECT_TRUE(ok) << value.dump();
  for (auto& a : upload_answers) {
    // Checked after the listing has answered, so an upload without an answer here proves that the
    // listing did not wait for it.
    EXPECT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "an upload ended before the listing answered; the link is not slow enough";
  }

  // The application ends: every transfer stops at its next chunk and removes its remote file.
  transfers->cancel_all();
  for (auto& a : upload_answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [up_ok, up_value] = a.get();
    EXPECT_FALSE(up_ok);
    EXPECT_EQ(up_value, Json("ssh error: transfer cancelled"));
  }
  for (int i = 0; i < 4; ++i) {
    // The uploads name "/" as their folder, which the fault server maps to this root directory.
    EXPECT_FALSE(std::filesystem::exists(f.root + "/.quon-upload-" + std::to_string(i)));
  }
  EXPECT_TRUE(pool.wait_idle(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  EXPECT_EQ(transfers->size(), 0u);
}

}  // namespace
}  // namespace quon::test
