// Uploads against the real sshd, and the faults only the fault server shows.
#include <filesystem>

#include "sftp/transfers.h"
#include "sftp_fixture.h"

namespace quon::test {
namespace {

using UploadTest = SftpTest;

// Keeps the order of the events and drops "starting" and "completed". When an upload is retried on
// the same sink, the byte counts of both attempts follow one another in the result.
std::vector<std::uint64_t> progress_of(const RecordingSink& sink) {
  std::vector<std::uint64_t> out;
  for (const auto& p : sink.payloads(kEventUploadProgress))
    if (p["status"] == "progress") out.push_back(p["bytesSent"]);
  return out;
}

TEST_F(UploadTest, FilesOfSeveralSizesArriveWithProgressInSixtyFourKiBSteps) {
  struct Case {
    std::size_t size;
    // Left empty for two reasons: size 0 must report no progress at all, while the large sizes are
    // checked by formula below. For 200000 the first three steps reach 196608 and the last carries
    // the remaining 3392 bytes.
    std::vector<std::uint64_t> progress;
  } cases[] = {
      {0, {}},
      {200000, {65536, 131072, 196608, 200000}},
      {131072, {65536, 131072}},
      {3 * 1024 * 1024 + 5, {}},   // larger than one block handed to libssh2; steps checked below
      {33 * 1024 * 1024 + 7, {}},  // twice round the whole transfer buffer, and a ragged end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // A new sink for each case keeps the event and session counts below to this one upload.
    RecordingSink sink;
    const std::string local = local_.path() + "/f" + std::to_string(c.size) + ".bin";
    const std::string data = pattern_bytes(c.size);
    write_file(local, data);
    // The folder ends in a slash and no remote name is given. The result must still have a single
    // slash before the name, which is taken from the local path.
    UploadRequest req{"term-1", "tr-" + std::to_string(c.size), local, remote_ + "/in/",
                      std::nullopt};
    auto r = upload_file(sink, *pool_, info(), req);
    ASSERT_TRUE(r.ok()) << r.error().display();
    const std::string name = "f" + std::to_string(c.size) + ".bin";
    EXPECT_EQ(*r, remote_ + "/in/" + name);
    EXPECT_EQ(read_file(*r), data);

    auto events = sink.payloads(kEventUploadProgress);
    // "starting" and "completed" are the least an upload sends, and all that the empty file gives.
    ASSERT_GE(events.size(), 2u);
    // Comparing the printed text is stricter than comparing values: 0 and 0.0 are equal as Json
    // but print differently. The message has to be present as null, not left out.
    EXPECT_EQ(events.front().dump(), Json({{"sessionId", "term-1"},
                                           {"transferId", req.transferId},
                                           {"fileName", name},
                                           {"localPath", local},
                                           {"remotePath", *r},
                                           {"bytesSent", 0},
                                           {"totalBytes", c.size},
                                           {"status", "starting"},
                                           {"message", nullptr}})
                                         .dump());
    EXPECT_EQ(events.back()["status"], "completed");
    EXPECT_EQ(events.back()["bytesSent"], c.size);
    EXPECT_EQ(events.back()["totalBytes"], c.size);
    auto progress = progress_of(sink);
    if (!c.progress.empty() || c.size == 0) {
      EXPECT_EQ(progress, c.progress);
    } else {
      // 3 MiB + 5 gives 48 full steps and one of 5 bytes, so 49; 33 MiB + 7 gives 529. The formula
      // holds only for sizes with a remainder: 131072 would come out as 3 instead of 2, which is
      // why its steps are written out.
      ASSERT_EQ(progress.size(), c.size / 65536 + 1);
      for (std::size_t i = 0; i + 1 < progress.size(); ++i) EXPECT_EQ(progress[i], (i + 1) * 65536);
      EXPECT_EQ(progress.back(), c.size);
    }
    // One debug record per event, in the same words.
    auto debug = sink.debug("ssh.upload");
    ASSERT_EQ(debug.size(), events.size());
    EXPECT_EQ(debug.front(), "starting " + name + " 0/" + std::to_string(c.size));
    // Directory creation parks its session and the transfer takes it back.
    auto pool_lines = sink.debug("ssh.sftp_pool");
    EXPECT_EQ(count_containing(pool_lines, "reuse upload session"), 1) << sink.everything();
  }
}

TEST_F(UploadTest, ExistingFileIsReplacedAndTheNameTrimmed) {
  // Longer than the new content on purpose: if the old file were overwritten without being cut,
  // its tail would remain after "new".
  write_file(remote_ + "/b.txt", "an older and longer remote content");
  chown_remote();
  write_file(local_.path() + "/a.txt", "new");
  // Both the folder and the name carry blanks, a tab among them, and the returned path must
  // contain none of these.
  UploadRequest req{"term-1", "t", local_.path() + "/a.txt", "  " + remote_ + "\t", " b.txt  "};
  auto r = upload_file(sink_, *pool_, info(), req);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(*r, remote_ + "/b.txt");
  EXPECT_EQ(read_file(remote_ + "/b.txt"), "new");
}

// The page's files wait in the shared /tmp: they are created owner-only and afresh, never
// written into a file or through a link that was there first.
TEST_F(UploadTest, TheRemoteFileIsCreatedOwnerOnlyNeverThroughALinkPutThereFirst) {
  write_file(remote_ + "/victim", "keep");
  // The link sits exactly where the upload will go. Opening it for writing would follow it and
  // replace "keep" in the victim file.
  std::filesystem::create_symlink(remote_ + "/victim", remote_ + "/up.bin");
  chown_remote();
  write_file(local_.path() + "/up.bin", "secret");
  auto r = upload_file(sink_, *pool_, info(),
                       UploadRequest{"term-1", "t", local_.path() + "/up.bin", remote_, "up.bin"});
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(read_file(remote_ + "/victim"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(remote_ + "/up.bin"));
  EXPECT_EQ(read_file(remote_ + "/up.bin"), "secret");
  struct stat st {};
  ASSERT_EQ(::stat((remote_ + "/up.bin").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so any of those
  // would fail the check too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(UploadTest, LocalProblemsFailBeforeAnyNetworkWork) {
  std::filesystem::create_directories(local_.path() + "/folder");
  // The cases also fix the order of the checks. The path ending in a slash is a folder and the one
  // with the byte 0xff, which is not valid UTF-8, was never created, yet both must report the bad
  // name and not the folder or the missing file.
  struct Case {
    std::string local;
    std::optional<std::string> name;
    std::string error;
  } cases[] = {
      {local_.path() + "/folder", std::nullopt, "ssh error: 仅支持上传文件，暂不支持文件夹"},
      {local_.path() + "/absent.txt", std::nullopt,
       "io error: No such file or directory (os error 2)"},
      {local_.path() + "/", "  ", "ssh error: invalid local file name"},
      {local_.path() + "/bad\xff", std::nullopt, "ssh error: invalid local file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.local);
    auto r = upload_file(sink_, *pool_, info(),
                         UploadRequest{"term-1", "t", c.local, remote_ + "/never", c.name});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), c.error);
  }
  // Looked at once after the loop, as all cases share the sink and the folder: no case may have
  // created the folder or logged any session work.
  EXPECT_FALSE(std::filesystem::exists(remote_ + "/never"));
  EXPECT_TRUE(sink_.payloads(kEventDebug).empty());
}

TEST_F(UploadTest, RemoteCreateRefusedIsTriedOnANewConnectionThenReported) {
  // The account may not write into the root folder.
  write_file(local_.path() + "/a.txt", "x");
  auto r = upload_file(sink_, *pool_, info(),
                       UploadRequest{"term-1", "t", local_.path() + "/a.txt", "/", std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code(), "SSH_UPLOAD_CREATE");
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the server's own wording after it open.
  EXPECT_EQ(r.error().display().rfind("upload_create失败：[SFTP(3)] ", 0), 0u)
      << r.error().display();
  // One session for the first attempt and one for the retry. Neither may be parked for reuse after
  // the failure, and "starting" is sent once for the whole upload, not once per attempt.
  EXPECT_EQ(count_containing(sink_.debug("ssh.sftp_pool"), "new upload session"), 2);
  EXPECT_EQ(count_containing(sink_.debug("ssh.sftp_pool"), "cache session"), 0);
  EXPECT_EQ(sink_.statuses(kEventUploadProgress), std::vector<std::string>{"starting"});
}

// The order of the members matters: the setup and the data must exist before the constructor's
// body writes the local file. 300000 bytes make four full chunks and one of 37856.
struct FaultUpload {
  FaultSetup f;
  RecordingSink sink;
  std::string local;
  std::string data = pattern_bytes(300000);

  explicit FaultUpload(const std::vector<std::string>& faults) : f(faults) {
    local = f.dir.path() + "/up.bin";
    write_file(local, data);
  }
  // Call only after checking that the server started. The remote "/" is the server's root
  // directory, so the file appears on disk as up.bin under f.root.
  AppResult<std::string> run() {
    return upload_file(sink, *f.pool, f.info(),
                       UploadRequest{"term-f", "t", local, "/", std::string("up.bin")});
  }
};

TEST(UploadFaults, RefusedOverwriteFallsBackToRemovingTheOldFile) {
  FaultUpload u({"refuse_overwrite"});
  if (!u.f.server) GTEST_SKIP() << u.f.why;
  write_file(u.f.root + "/up.bin", "old");
  auto r = u.run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(read_file(u.f.root + "/up.bin"), u.data);
  // Without this line in the log the test could pass on a plain overwrite, with the fallback never
  // used.
  EXPECT_EQ(count_containing(u.sink.debug("ssh.upload"),
                             "overwrite denied for /up.bin, trying unlink fallback"),
            1);
}

TEST(UploadFaults, RefusedOverwriteAndRefusedRemovalIsOverwriteDenied) {
  FaultUpload u({"refuse_overwrite", "refuse_unlink"});
  if (!u.f.server) GTEST_SKIP() << u.f.why;
  write_file(u.f.root + "/up.bin", "old");
  auto r = u.run();
  ASSERT_FALSE(r.ok());
  // This has a code of its own, apart from the general SSH_UPLOAD_CREATE, because the old file is
  // what stands in the way.
  EXPECT_EQ(r.error().code(), "UPLOAD_OVERWRITE_DENIED");
  EXPECT_EQ(r.error().display().rfind(
                "远端已存在同名文件，当前 SFTP 不允许直接覆盖，且删除旧文件失败：[SFTP(3)] ", 0),
            0u)
      << r.error().display();
  // Nothing may touch the old file before its removal has succeeded, so a refused upload leaves it
  // whole.
  EXPECT_EQ(read_file(u.f.root + "/up.bin"), "old");
  // No second attempt.
  EXPECT_EQ(count_containing(u.sink.debug("ssh.sftp_pool"), "(force=true)"), 0);
  EXPECT_EQ(u.sink.statuses(kEventUploadProgress), std::vector<std::string>{"starting"});
}

TEST(UploadFaults, WriteFailureMidwayIsFollowedByACleanSecondAttempt) {
  FaultUpload u({"fail_write_once"});
  if (!u.f.server) GTEST_SKIP() << u.f.why;
  auto r = u.run();
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(read_file(u.f.root + "/up.bin"), u.data);
  // Proves that the fault really struck; otherwise a first attempt without any trouble would pass
  // the content check just as well.
  EXPECT_NE(u.f.server->log().find("failed write"), std::string::npos);
  // The retry runs on a connection of its own.
  EXPECT_EQ(count_containing(u.sink.debug("ssh.sftp_pool"), "new upload session"), 2);
  EXPECT_EQ(count_containing(u.sink.debug("ssh.sftp_pool"), "(force=true)"), 1);
  // The second attempt counts from the first chunk again.
  auto progress = progress_of(u.sink);
  const std::vector<std::uint64_t> clean = {65536, 131072, 196608, 262144, 300000};
  // The failed attempt may have reported chunks of its own, for example 65536 before the full
  // series, so only the last five entries are compared.
  ASSERT_GE(progress.size(), clean.size());
  EXPECT_EQ(std::vector<std::uint64_t>(progress.end() - clean.size(), progress.end()), clean);
}

TEST(UploadFaults, AnUploadThatFailsLeavesNoPartOfItsFile) {
  // Unlike fail_write_once, this fault also hits the retry, so the upload as a whole has to fail.
  FaultUpload u({"fail_write"});
  if (!u.f.server) GTEST_SKIP() << u.f.why;
  auto r = u.run();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().display().find("write failed"), std::string::npos) << r.error().display();
  // Both attempts wrote a first chunk, each on a connection of its own, before writes failed.
  EXPECT_EQ(count_containing(u.sink.debug("ssh.sftp_pool"), "(force=true)"), 1);
  EXPECT_FALSE(std::filesystem::exists(u.f.root + "/up.bin"));
  // The removal is logged once although there were two attempts.
  EXPECT_EQ(count_containing(u.sink.debug("ssh.upload"), "removed unfinished /up.bin"), 1);
}

}  // namespace
}  // namespace quon::test
