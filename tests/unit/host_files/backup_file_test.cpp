/*
 * Saves backups to real files in a temporary folder that each test owns, then reads back the
 * content, the mode or the folder's listing. The listing shows whether a save left an extra file
 * beside its target. A write that stops part way is forced by lowering the process's file size
 * limit for one scope.
 */
#include "host_files/backup_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "unit/host_files/temp_dir.h"

namespace quon {
namespace {

using test::read_file;
using test::TempDir;

// Sorted because directory_iterator promises no order, and the callers compare with a literal
// list.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SaveBackupFile, CreatesAFileWithTheContent) {
  TempDir t;
  const std::string content = "5pyN5Yqh5Zmo5aSH5Lu9";  // base64 text, as the page sends it
  auto r = save_backup_file(t / "quon.bak", content);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(t / "quon.bak"), content);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"quon.bak"});
}

TEST(SaveBackupFile, ReplacesALongerOldFileAndKeepsItsPermissions) {
  TempDir t;
  // The old file has 5000 bytes and the new content 12, so any leftover tail would show in the
  // comparison.
  const std::string p = t.file("quon.bak", std::string(5000, 'o'));
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  auto r = save_backup_file(p, "新的备份");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(read_file(p), "新的备份");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"quon.bak"});
}

TEST(SaveBackupFile, WritesThroughALinkAndLeavesTheLinkInPlace) {
  TempDir t;
  const std::string real = t.file("store/real.bak", "old");
  ASSERT_EQ(::symlink(real.c_str(), (t / "link.bak").c_str()), 0);
  auto r = save_backup_file(t / "link.bak", "new");
  ASSERT_TRUE(r.ok()) << r.error();
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report a regular file either way.
  ASSERT_EQ(::lstat((t / "link.bak").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(real), "new");
}

TEST(SaveBackupFile, FailuresAnswerTheSystemText) {
  TempDir t;
  t.file("plain.txt");
  t.dir("folder.bak");
  const struct {
    const char* path;
    const char* text;
  } cases[] = {
      {"missing/quon.bak", "No such file or directory (os error 2)"},
      {"plain.txt/quon.bak", "Not a directory (os error 20)"},
      {"folder.bak", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = save_backup_file(t / c.path, "content");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_EQ(names_in(t.path()), (std::vector<std::string>{"folder.bak", "plain.txt"}));
}

// Caps the size of any file this process writes, so that a write stops half way for real, even
// for root. Restored when the test's scope ends.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG instead
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit cap = old_;
    // Only the soft limit drops. The hard limit stays as it was, so the destructor can raise the
    // soft one again without privileges.
    cap.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &cap) == 0;
  }
  // The limit goes back before the signal handler does, so no write can meet the cap while SIGXFSZ
  // has its default action, which ends the process.
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
  bool ok_ = false;
};

TEST(SaveBackupFile, AWriteThatFailsHalfWayKeepsTheOldBackup) {
  TempDir t;
  const std::string p = t.file("quon.bak", "the old backup");
  // Declared outside the block so that the checks run after the cap, which holds for the whole
  // process, is gone.
  Result<void, std::string> r;
  {
    FileSizeCap cap(4096);
    ASSERT_TRUE(cap.ok());
    // 65536 bytes against a cap of 4096: the file can take a sixteenth of the content at most.
    r = save_backup_file(p, std::string(64 * 1024, 'n'));
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(p), "the old backup");
  EXPECT_EQ(names_in(t.path()), std::vector<std::string>{"quon.bak"});  // no half file left
}

}  // namespace
}  // namespace quon
