// Unpacking archives crafted to misbehave: nothing may land outside the target folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness/test_sshd.h"
#include "sftp/transfers.h"

namespace quon {
namespace {

namespace fs = std::filesystem;
using test::run_shell;
using test::TempDir;

// Builds `out` with Python's tarfile; `body` adds members to the open archive `t`, with the
// helpers reg(name, data, mode=0o644, mtime=1600000000) and special(name, type, linkname).
bool make_archive(const std::string& out, const std::string& body, const char* mode = "w:gz") {
  std::string script = out + ".py";
  std::ofstream py(script);
  py << "import io, tarfile\n"
        "t = tarfile.open('"
     << out << "', '" << mode
     << "')\n"
        "def reg(name, data=b'x', mode=0o644, mtime=1600000000):\n"
        "    i = tarfile.TarInfo(name); i.size = len(data); i.mode = mode; i.mtime = mtime\n"
        "    t.addfile(i, io.BytesIO(data))\n"
        "def special(name, type, linkname=''):\n"
        "    i = tarfile.TarInfo(name); i.type = type; i.linkname = linkname; i.mode = 0o777\n"
        "    t.addfile(i)\n"
     << body << "\nt.close()\n";
  py.close();
  return run_shell("/usr/bin/python3 " + script) == 0;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Layout {
  TempDir tmp;
  fs::path outside = fs::path(tmp.path()) / "outside";
  fs::path target = fs::path(tmp.path()) / "outside" / "target";
  std::string archive = tmp.path() + "/a.tar.gz";
  Layout() { fs::create_directories(target); }
};

TEST(Unpack, NothingLandsOutsideTheTarget) {
  struct Case {
    const char* what;
    std::string body;
    std::function<void(const Layout&)> check;
  } cases[] = {
      {"dot-dot entries are skipped",
       "reg('../evil.txt'); reg('a/../../evil2.txt'); reg('ok.txt', b'fine')",
       [](const Layout& l) {
         EXPECT_FALSE(fs::exists(l.outside / "evil.txt"));
         EXPECT_FALSE(fs::exists(l.outside / "evil2.txt"));
         EXPECT_EQ(slurp(l.target / "ok.txt"), "fine");
       }},
      {"absolute names land inside", "reg('/abs/x.txt', b'in')",
       [](const Layout& l) { EXPECT_EQ(slurp(l.target / "abs" / "x.txt"), "in"); }},
      {"a planted link is not written through",
       "special('ln', tarfile.SYMTYPE, '..'); reg('ln/pwned.txt', b'p')",
       [](const Layout& l) {
         EXPECT_FALSE(fs::exists(l.outside / "pwned.txt"));
         EXPECT_TRUE(fs::exists(l.target / "ln" / "pwned.txt"));
         EXPECT_FALSE(fs::is_symlink(l.target / "ln"));
       }},
      {"a planted link to a file is replaced, not followed",
       "special('f', tarfile.SYMTYPE, '../victim.txt'); reg('f', b'new')",
       [](const Layout& l) {
         EXPECT_EQ(slurp(l.outside / "victim.txt"), "keep");
         EXPECT_EQ(slurp(l.target / "f"), "new");
       }},
      {"a hard link out of the folder is skipped", "special('h', tarfile.LNKTYPE, '../victim.txt')",
       [](const Layout& l) {
         EXPECT_FALSE(fs::exists(l.target / "h"));
         EXPECT_EQ(slurp(l.outside / "victim.txt"), "keep");
       }},
      {"data sent through a hard link to a planted link goes nowhere",
       "special('s', tarfile.SYMTYPE, '../victim.txt')\n"
       "i = tarfile.TarInfo('h'); i.type = tarfile.LNKTYPE; i.linkname = 's'; i.size = 5\n"
       "t.addfile(i, io.BytesIO(b'pwned'))",
       [](const Layout& l) { EXPECT_EQ(slurp(l.outside / "victim.txt"), "keep"); }},
      {"devices and FIFOs are not made",
       "special('fifo', tarfile.FIFOTYPE); special('null', tarfile.CHRTYPE); reg('ok.txt')",
       [](const Layout& l) {
         EXPECT_FALSE(fs::exists(fs::symlink_status(l.target / "fifo")));
         EXPECT_FALSE(fs::exists(fs::symlink_status(l.target / "null")));
         EXPECT_TRUE(fs::exists(l.target / "ok.txt"));
       }},
      {"set-user-ID bits are dropped, execute bits kept", "reg('tool', b'#!/bin/sh', mode=0o6755)",
       [](const Layout& l) {
         struct stat st {};
         ASSERT_EQ(::stat((l.target / "tool").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 07777, 0755u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l;
    std::ofstream(l.outside / "victim.txt") << "keep";
    ASSERT_TRUE(make_archive(l.archive, c.body));
    auto r = unpack_tar_gz(l.archive, l.target.string());
    ASSERT_TRUE(r.ok()) << r.error().display();
    c.check(l);
  }
}

TEST(Unpack, ReplacesExistingFilesKeepsOthersAndRestoresTimes) {
  Layout l;
  fs::create_directories(l.target / "tree");
  std::ofstream(l.target / "tree" / "a.txt") << "old content that is longer";
  std::ofstream(l.target / "tree" / "keep.txt") << "mine";
  ASSERT_TRUE(make_archive(l.archive,
                           "reg('tree/a.txt', b'new', mtime=1600000123)\n"
                           "d = tarfile.TarInfo('fresh'); d.type = tarfile.DIRTYPE; d.mode = 0o755;"
                           " d.mtime = 1500000000; t.addfile(d)\n"
                           "reg('fresh/b.txt', b'b', mtime=1600000456)"));
  auto r = unpack_tar_gz(l.archive, l.target.string());
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(slurp(l.target / "tree" / "a.txt"), "new");
  EXPECT_EQ(slurp(l.target / "tree" / "keep.txt"), "mine");
  struct stat st {};
  ASSERT_EQ(::stat((l.target / "tree" / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000123);
  // A folder the archive creates gets its time too, after its contents were written.
  ASSERT_EQ(::stat((l.target / "fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000);
  ASSERT_EQ(::stat((l.target / "fresh" / "b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1600000456);
}

TEST(Unpack, RejectsWhatIsNotGzipCompressedTar) {
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> make;
  } cases[] = {
      {"plain text",
       [](const std::string& p) {
         std::ofstream(p) << "hello, not an archive";
         return true;
       }},
      {"uncompressed tar", [](const std::string& p) { return make_archive(p, "reg('x')", "w"); }},
      {"gzip of text",
       [](const std::string& p) { return run_shell("echo hello | gzip > '" + p + "'") == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Layout l;
    ASSERT_TRUE(c.make(l.archive));
    auto r = unpack_tar_gz(l.archive, l.target.string());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), AppError::Kind::Io);
    EXPECT_TRUE(fs::is_empty(l.target));
  }
}

}  // namespace
}  // namespace quon
