// Listing and directory creation through the command table, against the real sshd.
#include <sys/stat.h>

#include "sftp/remote_dirs.h"
#include "sftp/sftp_commands.h"
#include "sftp_fixture.h"

namespace quon::test {
namespace {

// Each test calls a command by name through table_ and judges it by the returned JSON and by the
// debug lines recorded in sink_. The registered lookup knows one session id, "term-1", and answers
// nullopt for the rest, which is what the unknown-session test relies on.
class DirsTest : public SftpTest {
 protected:
  void SetUp() override {
    SftpTest::SetUp();
    // A skip in the base SetUp returns from that function only, so this one has to stop by itself
    // before it asks for info().
    if (IsSkipped()) return;
    // sink_ belongs to the fixture, so the shared_ptr gets a deleter that does nothing; the
    // default one would delete a member.
    events_ = std::shared_ptr<RecordingSink>(&sink_, [](RecordingSink*) {});
    ConnectionInfo known = info();
    register_sftp_commands(table_, pool_, events_, [known](const std::string& id) {
      return id == "term-1" ? std::optional<ConnectionInfo>(known) : std::nullopt;
    });
  }
  CommandOutcome call(const std::string& name, Json args) {
    // The result of find is dereferenced unchecked, so the name must be a registered one.
    return run_command(*table_.find(name), args);
  }
  // A call that opens one ordinary and one forced session adds 2 to the first count and 1 to the
  // second, so the value rises by 1. The second count covers every label, so tests compare the
  // value before and after a call instead of reading it alone.
  int forced(const std::string& label) {
    return count_containing(sink_.debug("ssh.sftp_pool"), "new " + label + " session") -
           count_containing(sink_.debug("ssh.sftp_pool"), "(force=false)");
  }
  CommandTable table_;
  std::shared_ptr<EventSink> events_;
};

TEST_F(DirsTest, ListingPutsDirsThenFilesThenOthersWithTheirFields) {
  // Names are created out of order, so the expected order cannot come from creation. The times are
  // set after the files are written, since writing would change them again.
  ASSERT_EQ(run_shell("cd '" + remote_ +
                      "' && mkdir b a && printf 12345 > z.txt && : > B.txt && : > a.txt && "
                      "ln -s a link && touch -h -d @1600000000 z.txt a && chmod 640 z.txt"),
            0);
  chown_remote();
  auto r = call("ssh_list_remote_dir", {{"sessionId", "term-1"}, {"remoteDir", remote_}});
  ASSERT_TRUE(r.ok()) << r.error();
  const Json& rows = (*r)["entries"];
  std::vector<std::string> names;
  for (const auto& e : rows) names.push_back(e["name"]);
  // Within a group names sort by byte value: "B.txt" comes before "a.txt" because 'B' is 0x42 and
  // 'a' is 0x61. "link" is last because its group is, although 'l' sorts before 'z'.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "B.txt", "a.txt", "z.txt", "link"}));
  // 33184 is octal 0100640: 32768 for a regular file plus 416 for mode 640. Comparing the dumped
  // text pins the order of the fields too.
  EXPECT_EQ(rows[4].dump(),
            R"({"name":"z.txt","entryType":"file","sizeBytes":5,"mtimeUnixSecs":1600000000,)"
            R"("modeBits":33184,"isDir":false,"isFile":true})");
  EXPECT_EQ(rows[0]["entryType"], "dir");
  EXPECT_EQ(rows[0]["sizeBytes"], nullptr);
  EXPECT_EQ(rows[0]["mtimeUnixSecs"], 1600000000);
  EXPECT_TRUE(rows[0]["isDir"].get<bool>());
  // A link to a directory is "other", as the listing's own attributes say.
  EXPECT_EQ(rows[5]["entryType"], "other");
  EXPECT_EQ(rows[5]["sizeBytes"], nullptr);
  // The mask 0170000 keeps the file type bits, and 0120000 is the type of a symbolic link.
  EXPECT_EQ(rows[5]["modeBits"].get<std::uint32_t>() & 0170000, 0120000u);
}

// The browser types only absolute paths into the shell: a listing says where it really is.
TEST_F(DirsTest, ListingNamesTheAbsolutePathTheServerResolved) {
  ASSERT_EQ(run_shell("mkdir -p '" + remote_ + "/d/e' && ln -s d/e '" + remote_ + "/to-e'"), 0);
  chown_remote();
  const std::string home = std::filesystem::canonical(TestSshd::home()).string();
  // Cuts the home path and the slash after it: with home "/h/u", "/h/u/x" becomes "x". Both sides
  // are canonical first, so that the prefix lengths agree.
  const std::string rel = std::filesystem::canonical(remote_).string().substr(home.size() + 1);
  struct Case {
    std::string asked, resolved;
  } cases[] = {
      {remote_ + "/d/e", remote_ + "/d/e"},
      {rel + "/d", remote_ + "/d"},  // relative: from the account's home
      {remote_ + "/d/e/../../d", remote_ + "/d"},
      {remote_ + "/to-e", remote_ + "/d/e"},
      {".", home},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    auto r = call("ssh_list_remote_dir", {{"sessionId", "term-1"}, {"remoteDir", c.asked}});
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)["path"], std::filesystem::canonical(c.resolved).string());
  }
}

TEST_F(DirsTest, ListingAFileStopsAtOnceAndAMissingPathIsTriedTwice) {
  ASSERT_EQ(run_shell("printf x > '" + remote_ + "/plain'"), 0);
  struct Case {
    std::string path, message_prefix;
    int forced_attempts;
  } cases[] = {
      {remote_ + "/plain", "当前路径不是目录", 0},
      {remote_ + "/missing", "list_remote_dir_stat失败：[SFTP(2)] ", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The pool's log keeps growing over the cases, so each one measures from its own starting
    // value.
    const int before = forced("list_remote_dir");
    auto r = call("ssh_list_remote_dir", {{"sessionId", "term-1"}, {"remoteDir", c.path}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind(c.message_prefix, 0), 0u) << r.error();
    EXPECT_EQ(forced("list_remote_dir") - before, c.forced_attempts);
  }
}

TEST_F(DirsTest, UnknownSessionIsSessionNotFoundForEveryCommand) {
  // One object holds the arguments of all four commands, so each finds its own fields and the
  // session id is the only thing wrong.
  const Json args = {{"sessionId", "nope"}, {"remoteDir", "/tmp"},
                     {"transferId", "t"},   {"localPath", "/etc/hostname"},
                     {"remotePath", "/x"},  {"localDir", local_.path()}};
  for (const char* name : {"ssh_list_remote_dir", "ssh_ensure_remote_dir", "ssh_upload_file",
                           "ssh_download_archive"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(table_.find(name), nullptr);
    EXPECT_EQ(table_.find(name)->runs_on, RunsOn::Worker);
    auto r = call(name, args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "ssh error: session not found");
  }
  EXPECT_TRUE(sink_.payloads(kEventDebug).empty());  // nothing connected
}

TEST_F(DirsTest, EnsureCreatesEachMissingLevel) {
  ASSERT_EQ(run_shell("mkdir '" + remote_ + "/p' && printf x > '" + remote_ + "/f'"), 0);
  chown_remote();
  const std::string rel = remote_.substr(TestSshd::home().size() + 1);  // from the home folder
  // The cases share remote_, so each creates names of its own. In the third, "t", a tab, "ab" and
  // a newline become "tab" once the control characters are gone. "p" exists beforehand, so
  // "p/../q" can be resolved by the server, while "nope/../q2" cannot.
  struct Case {
    const char* what;
    std::string dir;
    std::vector<std::string> made;  // relative to remote_
    std::string error;              // empty: success
  } cases[] = {
      {"absolute", remote_ + "/x/y", {"x", "x/y"}, ""},
      {"relative to the start folder", rel + "/r1/r2", {"r1", "r1/r2"}, ""},
      {"controls removed, blanks trimmed", "  " + remote_ + "/t\tab\n ", {"tab"}, ""},
      {"dot-dot: only the full path", remote_ + "/p/../q", {"q"}, ""},
      {"dot-dot through a missing level", remote_ + "/nope/../q2", {}, "mkdir_remote_dir失败："},
      {"a level is a file",
       remote_ + "/f/sub",
       {},
       "ssh error: 远端路径不是目录：" + remote_ + "/f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = forced("mkdir_remote_dir");
    auto r = call("ssh_ensure_remote_dir", {{"sessionId", "term-1"}, {"remoteDir", c.dir}});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, nullptr);
      EXPECT_EQ(forced("mkdir_remote_dir"), before);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
      EXPECT_EQ(forced("mkdir_remote_dir") - before, 1);  // a second attempt on a new connection
    }
    for (const auto& m : c.made) {
      struct stat st {};
      EXPECT_EQ(::stat((remote_ + "/" + m).c_str(), &st), 0) << m;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << m;
    }
  }
  // The failed dot-dot case must not leave its missing level behind, as creating the path level by
  // level would have done.
  EXPECT_FALSE(std::filesystem::exists(remote_ + "/nope"));
}

TEST_F(DirsTest, EnsureWithNothingToCreateDoesNotConnect) {
  // Once trimmed, each of these is empty, the current folder or the root, so no level is left to
  // create. The empty pool log below shows that no session was even asked for.
  for (const char* dir : {"", "   ", ".", "/", "\t"}) {
    auto r = call("ssh_ensure_remote_dir", {{"sessionId", "term-1"}, {"remoteDir", dir}});
    EXPECT_TRUE(r.ok()) << dir;
  }
  EXPECT_TRUE(sink_.debug("ssh.sftp_pool").empty());
}

TEST(DirsFaults, SymbolicLinkInAListingIsOther) {
  FaultSetup f({});
  if (!f.server) GTEST_SKIP() << f.why;
  std::filesystem::create_directories(f.root + "/d");
  std::filesystem::create_directory_symlink("d", f.root + "/to-d");
  RecordingSink sink;
  // Calls the listing function directly, without the command table; "/" is the folder f.root as
  // the fault server presents it.
  auto rows = list_remote_dir(sink, *f.pool, f.info(), "/");
  ASSERT_TRUE(rows.ok()) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, "d");
  EXPECT_EQ((*rows)[1].name, "to-d");
  EXPECT_EQ((*rows)[1].entryType, "other");
  EXPECT_FALSE((*rows)[1].sizeBytes.has_value());
}

}  // namespace
}  // namespace quon::test
