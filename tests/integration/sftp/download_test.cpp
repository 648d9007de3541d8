// Downloads of server-side tar.gz archives, unpacked locally.
#include <sys/stat.h>

#include <functional>
#include <utility>

#include "sftp/transfers.h"
#include "sftp_fixture.h"

namespace quon::test {
namespace {

namespace fs = std::filesystem;
using DownloadTest = SftpTest;

// lstat reads a link's own time rather than its target's. A failure gives -1, so two missing files
// would compare equal; callers that compare two paths check existence first.
std::int64_t mtime_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// Every file and folder under `from` is under `to` with the same bytes and modification time.
void expect_same_tree(const fs::path& from, const fs::path& to) {
  // Only `from` is walked, so extra entries in `to` go unnoticed. Folders are compared by time
  // alone, files by time and content.
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path rel = fs::relative(e.path(), from);
    SCOPED_TRACE(rel.string());
    // A failed ASSERT leaves this helper, not the test that called it.
    ASSERT_TRUE(fs::exists(to / rel));
    EXPECT_EQ(mtime_of(to / rel), mtime_of(e.path()));
    if (e.is_regular_file()) {
      EXPECT_EQ(read_file(to / rel), read_file(e.path()));
    }
  }
}

// Looks at the top level of `dir` only, and the iterator throws if the folder does not exist.
std::vector<std::string> quon_files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(".quon-download-", 0) == 0) out.push_back(e.path());
  return out;
}

TEST_F(DownloadTest, ArchiveOfManyReadBlocksArrivesWholeWithProgressInSixtyFourKiBSteps) {
  // Incompressible, so the archive spans several of the large reads, ending mid-step.
  const fs::path src = remote_ + "/big";
  fs::create_directories(src);
  const std::string data = pattern_bytes(5 * 1024 * 1024 + 3);
  write_file(src / "noise.bin", data);
  const std::string archive = remote_ + "/.quon-download-big.tar.gz";
  ASSERT_EQ(run_shell("cd '" + src.string() + "' && tar czf '" + archive + "' noise.bin"), 0);
  chown_remote();
  const std::uint64_t size = fs::file_size(archive);
  // The event count below assumes a remainder; with an exact multiple of 65536, size / 65536 + 1
  // would be one too many.
  ASSERT_NE(size % 65536, 0u);

  RecordingSink sink;
  const std::string into = local_.path() + "/big";
  auto r = download_archive(sink, *pool_, info(), DownloadRequest{"term-1", "txb", archive, into});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(read_file(into + "/noise.bin"), data);

  std::vector<std::uint64_t> received;
  for (const auto& e : sink.payloads(kEventDownloadProgress))
    if (e["status"] == "progress") received.push_back(e["bytesReceived"]);
  // One event for each full step and one for the rest: a size of 150000 would give 2 + 1 events,
  // at 65536, 131072 and 150000.
  ASSERT_EQ(received.size(), size / 65536 + 1);
  // Stops before the last entry, which holds the total and not a multiple of the step.
  for (std::size_t i = 0; i + 1 < received.size(); ++i) EXPECT_EQ(received[i], (i + 1) * 65536);
  EXPECT_EQ(received.back(), size);
}

TEST_F(DownloadTest, FolderAndSingleFileArriveWithTheirBytesAndTimes) {
  const fs::path src = remote_ + "/src";
  fs::create_directories(src / "tree" / "sub" / "empty");
  write_file(src / "tree" / "a.txt", "alpha");
  write_file(src / "tree" / "sub" / "b.bin", pattern_bytes(200000));
  write_file(src / "single.txt", "just one");
  // The times are set once everything exists, because adding an entry changes its folder's time.
  // The same holds for unpacking: a folder keeps its time only if that is set after its contents
  // are written.
  ASSERT_EQ(run_shell("cd '" + src.string() +
                      "' && touch -d @1600000001 tree/a.txt && touch -d @1600000002 tree/sub/b.bin"
                      " && touch -d @1500000003 tree/sub/empty tree/sub tree single.txt"),
            0);
  chown_remote();

  struct Case {
    const char* what;
    std::string pack;  // what tar packs, inside src
    std::string local_dir;
    // Runs before the download. The second case plants an older single.txt that has to be
    // overwritten and a keep.txt that has to survive.
    std::function<void(const fs::path&)> prepare;
  } cases[] = {
      {"folder into a folder that does not exist yet", "tree", local_.path() + "/dl/deep/er",
       [](const fs::path&) {}},
      {"file next to files already there", "single.txt", local_.path() + "/have",
       [](const fs::path& dir) {
         fs::create_directories(dir);
         write_file(dir / "single.txt", "an older version of the file");
         write_file(dir / "keep.txt", "mine");
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sink for each case, so the positions counted from the front and back of the event list
    // belong to one download.
    RecordingSink sink;
    c.prepare(c.local_dir);
    const std::string archive = remote_ + "/.quon-download-" + std::to_string(++n) + ".tar.gz";
    ASSERT_EQ(run_shell("cd '" + src.string() + "' && tar czf '" + archive + "' " + c.pack), 0);
    chown_remote();
    // Taken before the download, because a successful one deletes the archive.
    const std::uint64_t size = fs::file_size(archive);

    auto r =
        download_archive(sink, *pool_, info(),
                         DownloadRequest{"term-1", "tx" + std::to_string(n), archive, c.local_dir});
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The result is the folder that was asked for, not the path of the temporary archive.
    EXPECT_EQ(*r, c.local_dir);
    if (c.pack == "tree") {
      expect_same_tree(src / "tree", fs::path(c.local_dir) / "tree");
    } else {
      EXPECT_EQ(read_file(c.local_dir + "/single.txt"), "just one");
      EXPECT_EQ(mtime_of(c.local_dir + "/single.txt"), 1500000003);
      EXPECT_EQ(read_file(c.local_dir + "/keep.txt"), "mine");
    }
    // Both archives are gone.
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(quon_files_in(c.local_dir).empty());

    auto events = sink.payloads(kEventDownloadProgress);
    auto statuses = sink.statuses(kEventDownloadProgress);
    // Starting, at least one progress, extracting and completed make four, which also keeps the
    // indexes size() - 2 and size() - 3 below in range.
    ASSERT_GE(statuses.size(), 4u);
    EXPECT_EQ(statuses.front(), "starting");
    // localPath changes its meaning on the way: the first event names the temporary archive, the
    // completed one the target folder.
    EXPECT_EQ(events.front()["localPath"],
              local_archive_path(c.local_dir, "tx" + std::to_string(n)));
    EXPECT_EQ(events.front()["message"], "准备下载...");
    EXPECT_EQ(statuses[statuses.size() - 2], "extracting");
    EXPECT_EQ(events.back().dump(), Json({{"sessionId", "term-1"},
                                          {"transferId", "tx" + std::to_string(n)},
                                          {"remotePath", archive},
                                          {"localPath", c.local_dir},
                                          {"bytesReceived", size},
                                          {"totalBytes", size},
                                          {"status", "completed"},
                                          {"message", "下载完成"}})
                                        .dump());
    // The last three events are progress, extracting, completed, so the full size must have been
    // reported before unpacking begins.
    auto& last_progress = events[events.size() - 3];
    EXPECT_EQ(last_progress["status"], "progress");
    EXPECT_EQ(last_progress["bytesReceived"], size);

    auto debug = sink.debug("ssh.download");
    // The text stops at "reused=" so that it matches a new connection as well as a pooled one; the
    // count of 1 shows that no retry took place.
    EXPECT_EQ(count_containing(debug, "sftp stage attempt=1 reused="), 1);
    EXPECT_EQ(debug.back(), "completed " + archive + " " + std::to_string(size) + "/" +
                                std::to_string(size) + " (下载完成)");
    // Removing the remote archive takes a session the pool already has instead of logging in
    // again.
    EXPECT_EQ(count_containing(sink.debug("ssh.sftp_pool"), "reuse download_cleanup session"), 1);
  }
}

TEST_F(DownloadTest, MissingArchiveFailsAfterThreeStatAttempts) {
  const std::string missing = remote_ + "/.quon-download-none.tar.gz";
  const std::string dir = local_.path() + "/dl";
  auto r = download_archive(sink_, *pool_, info(), DownloadRequest{"term-1", "m", missing, dir});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "SSH_DOWNLOAD_STAT");
  EXPECT_EQ(r.error().display().rfind("download_stat失败：[SFTP(2)] ", 0), 0u)
      << r.error().display();
  auto debug = sink_.debug("ssh.download");
  const std::string where = " user=" + TestSshd::user() +
                            " host=127.0.0.1:" + std::to_string(sshd_->port()) +
                            " remote=" + missing + " err=[SFTP(2)] ";
  // Each attempt must leave exactly one record under its own number, with the account, host and
  // path it was for.
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_EQ(
        count_containing(debug, "download_stat FAILED attempt=" + std::to_string(attempt) + where),
        1)
        << sink_.everything();
  // The failure adds no event of its own; the caller learns of it from the returned error.
  EXPECT_EQ(sink_.statuses(kEventDownloadProgress), std::vector<std::string>{"starting"});
  // The helper throws on a missing folder, so this also needs `dir` to have been created before
  // the stat failed.
  EXPECT_TRUE(quon_files_in(dir).empty());
}

// The local copy always goes; on the server only an archive named as the page names its own is
// removed, any other file is left as it was found.
TEST_F(DownloadTest, FileThatIsNotGzipIsRemovedOnBothSidesWhenThePagePackedIt) {
  // Both files hold the same plain text, so the name alone decides whether the remote one goes.
  for (const auto& [name, removed] :
       {std::pair{".quon-download-plain.tar.gz", true}, std::pair{"notes.txt", false}}) {
    SCOPED_TRACE(name);
    const std::string remote = remote_ + "/" + name;
    write_file(remote, "this is plain text, not an archive\n");
    chown_remote();
    const std::string dir = local_.path() + "/dl";
    auto r = download_archive(sink_, *pool_, info(), DownloadRequest{"term-1", "p", remote, dir});
    ASSERT_FALSE(r.ok());
    // The transfer itself succeeds and the local unpacking fails, hence an I/O error and
    // "extracting" as the last status.
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(quon_files_in(dir).empty());
    EXPECT_EQ(fs::exists(remote), !removed);
    auto statuses = sink_.statuses(kEventDownloadProgress);
    EXPECT_EQ(statuses.back(), "extracting");
  }
}

// An archive swapped on the server carries more than the source: nothing of it reaches the
// local folder, and both archives are removed, as after any failed unpacking.
TEST_F(DownloadTest, ArchiveWithAnEntryBesideTheSourceWritesNothing) {
  fs::create_directories(remote_ + "/pack/data");
  write_file(remote_ + "/pack/data/a.txt", "a");
  write_file(remote_ + "/pack/.bashrc", "evil");
  const std::string remote = remote_ + "/.quon-download-swap.tar.gz";
  ASSERT_EQ(run_shell("cd '" + remote_ + "/pack' && tar czf '" + remote + "' data .bashrc"), 0);
  chown_remote();
  const std::string dir = local_.path() + "/dl";
  fs::create_directories(dir);
  write_file(dir + "/.bashrc", "mine");
  DownloadRequest req{"term-1", "s", remote, dir};
  // Confines the archive to "data" and what lies beneath it, so the .bashrc beside it makes the
  // whole archive unacceptable.
  req.sourceName = "data";
  auto r = download_archive(sink_, *pool_, info(), req);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("「.bashrc」不在「data」之下"), std::string::npos)
      << r.error().display();
  EXPECT_EQ(read_file(dir + "/.bashrc"), "mine");
  // tar packed "data" ahead of ".bashrc", so an unpacker that wrote entries as it met them would
  // already have created this folder.
  EXPECT_FALSE(fs::exists(dir + "/data"));
  EXPECT_TRUE(quon_files_in(dir).empty());
  EXPECT_FALSE(fs::exists(remote));

  // The same archive without the stray entry unpacks.
  ASSERT_EQ(run_shell("cd '" + remote_ + "/pack' && tar czf '" + remote + "' data"), 0);
  chown_remote();
  // The same request serves again, because the new archive was packed at the path the failed run
  // had cleared.
  auto ok = download_archive(sink_, *pool_, info(), req);
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(read_file(dir + "/data/a.txt"), "a");
  EXPECT_FALSE(fs::exists(remote));
}

// Packs data.bin into the folder the fault server presents as "/", so that run() can ask for
// "/x.tar.gz". The constructor does not check whether the server started; each test must look at
// f.server before it calls run().
struct FaultDownload {
  FaultSetup f;
  RecordingSink sink;
  std::string local_dir;
  std::string data = pattern_bytes(300000);  // does not compress: the archive is larger than 64 KiB

  explicit FaultDownload(const std::vector<std::string>& faults) : f(faults) {
    local_dir = f.dir.path() + "/dl";
    fs::create_directories(f.dir.path() + "/pack");
    write_file(f.dir.path() + "/pack/data.bin", data);
    run_shell("cd '" + f.dir.path() + "/pack' && tar czf '" + f.root + "/x.tar.gz' data.bin");
  }
  AppResult<std::string> run() {
    return download_archive(sink, *f.pool, f.info(),
                            DownloadRequest{"term-f", "f", "/x.tar.gz", local_dir});
  }
};

TEST(DownloadFaults, NoReportedSizeGivesTotalsOfZero) {
  FaultDownload d({"no_size"});
  if (!d.f.server) GTEST_SKIP() << d.f.why;
  auto r = d.run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(read_file(d.local_dir + "/data.bin"), d.data);
  auto events = d.sink.payloads(kEventDownloadProgress);
  // Without a reported size the total is 0 from the first event to the last, and the completed
  // event gives 0 received bytes as well, although the file arrived whole.
  for (const auto& e : events) EXPECT_EQ(e["totalBytes"], 0) << e.dump();
  EXPECT_EQ(events.back()["status"], "completed");
  EXPECT_EQ(events.back()["bytesReceived"], 0);
  EXPECT_FALSE(fs::exists(d.f.root + "/x.tar.gz"));
}

TEST(DownloadFaults, ReadFailureMidwayStartsOverOnANewConnection) {
  FaultDownload d({"fail_read_once"});
  if (!d.f.server) GTEST_SKIP() << d.f.why;
  auto r = d.run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(read_file(d.local_dir + "/data.bin"), d.data);
  EXPECT_NE(d.f.server->log().find("failed read"), std::string::npos);
  auto debug = d.sink.debug("ssh.download");
  // The retry must not take the connection on which the read failed, so it has to report
  // reused=false.
  EXPECT_EQ(count_containing(debug, "sftp stage attempt=2 reused=false"), 1);
  // The second attempt counts from its first chunk. (Whether the first attempt got to report
  // any chunk before the failure depends on the order of the server's answers.)
  std::vector<std::uint64_t> received;
  for (const auto& e : d.sink.payloads(kEventDownloadProgress))
    if (e["status"] == "progress") received.push_back(e["bytesReceived"]);
  ASSERT_FALSE(received.empty());
  std::size_t last_run = 0;
  // A drop in the count marks the start of a new attempt: for 65536, 131072, 65536, 131072
  // last_run ends at 2. If the first attempt reported nothing there is no drop, and it stays 0.
  for (std::size_t i = 1; i < received.size(); ++i)
    if (received[i] < received[i - 1]) last_run = i;
  // At most one step at that point means the second attempt began at byte zero and did not resume
  // where the first stopped.
  EXPECT_LE(received[last_run], 65536u);
  EXPECT_EQ(received.back(), d.sink.payloads(kEventDownloadProgress).back()["totalBytes"]);
  EXPECT_TRUE(quon_files_in(d.local_dir).empty());
}

// Records every event and runs `on_failure` (once) at the download's record of a failed read.
class CancelAtReadFailure final : public EventSink {
 public:
  explicit CancelAtReadFailure(std::function<void()> on_failure)
      : on_failure_(std::move(on_failure)) {}
  // The callback runs inside the emit call and before the event is recorded, so its effect is in
  // place by the time the download goes on. exchange empties on_failure_ before the call, so
  // neither a later failure nor an event sent by the callback itself can start it again.
  void emit(std::string_view event, Json payload) override {
    if (event == kEventDebug && on_failure_ &&
        payload.value("message", "").find("download_read FAILED") != std::string::npos)
      std::exchange(on_failure_, nullptr)();
    inner.emit(event, std::move(payload));
  }
  // Public, so that a test can read what was recorded.
  RecordingSink inner;

 private:
  std::function<void()> on_failure_;
};

TEST(DownloadFaults, ACancelBetweenTwoAttemptsRemovesBothArchives) {
  FaultDownload d({"fail_read_once"});
  if (!d.f.server) GTEST_SKIP() << d.f.why;
  auto set = std::make_shared<CancelSet>();
  auto running = set->add("f");
  // Cancels by the id "f" under which `running` was added; the request carries the token of that
  // same entry.
  CancelAtReadFailure sink([&] { set->cancel("f"); });
  auto r = download_archive(
      sink, *d.f.pool, d.f.info(),
      DownloadRequest{"term-f", "f", "/x.tar.gz", d.local_dir, std::nullopt, running.token()});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "ssh error: transfer cancelled");
  // The fault strikes once, so a second attempt would have succeeded. That no such stage was
  // logged shows the cancel was noticed before the retry started.
  EXPECT_EQ(count_containing(sink.inner.debug("ssh.download"), "sftp stage attempt=2"), 0);
  EXPECT_TRUE(quon_files_in(d.local_dir).empty());
  EXPECT_FALSE(fs::exists(d.f.root + "/x.tar.gz")) << "the remote archive stayed";
}

}  // namespace
}  // namespace quon::test
