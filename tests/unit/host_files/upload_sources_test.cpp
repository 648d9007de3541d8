/*
 * Checks how expand_upload_sources turns dropped paths into a list of files, each with its place
 * on disk and the relative path it is uploaded under. Each test builds a real tree in its own
 * TempDir, expands one or more paths, and compares the complete list or the exact error text.
 * Expected paths are built from the folder's name, which differs on each run.
 */
#include "host_files/upload_sources.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "unit/host_files/temp_dir.h"

namespace quon {
namespace {

using test::TempDir;

std::vector<std::string> relative_paths(const std::vector<UploadSource>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.relativePath);
  return out;
}

TEST(ExpandUploadSources, FolderIsWalkedDepthFirstInByteOrderOfNames) {
  TempDir t;
  // Byte order puts '.', capitals and '_' before small letters, and UTF-8 names last; folders
  // sit among files by their own name; an empty folder adds nothing.
  for (const char* f : {"proj/x.txt", "proj/a.txt", "proj/Z.txt", "proj/_u.txt", "proj/.hidden",
                        "proj/B/b1.txt", "proj/B/sub/deep.txt", "proj/中.txt", "proj/Ab.txt"}) {
    t.file(f);
  }
  t.dir("proj/empty");
  // Folders that hold only folders add nothing either.
  t.dir("proj/B/nothing/here");

  auto r = expand_upload_sources({t / "proj"});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(relative_paths(*r),
            (std::vector<std::string>{"proj/.hidden", "proj/Ab.txt", "proj/B/b1.txt",
                                      "proj/B/sub/deep.txt", "proj/Z.txt", "proj/_u.txt",
                                      "proj/a.txt", "proj/x.txt", "proj/中.txt"}));
  // Index 3 follows .hidden, Ab.txt and B/b1.txt; the local path is the full one, while the
  // relative path starts at the dropped folder's name.
  EXPECT_EQ((*r)[3].localPath, t / "proj/B/sub/deep.txt");
}

TEST(ExpandUploadSources, SeveralDroppedItemsKeepTheirOrder) {
  TempDir t;
  t.file("d/one.txt");
  t.file("d/two.txt");
  const std::string lone = t.file("lone.bin");

  // The empty item is skipped, and the same folder given twice is listed twice. "d/" yields no
  // doubled slash, while "d/." keeps its dot in the local path but is still named "d" in the
  // relative one.
  auto r = expand_upload_sources({lone, t / "d/", "", t / "d/."});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (std::vector<UploadSource>{{lone, "lone.bin"},
                                           {t / "d/one.txt", "d/one.txt"},
                                           {t / "d/two.txt", "d/two.txt"},
                                           {t / "d/./one.txt", "d/one.txt"},
                                           {t / "d/./two.txt", "d/two.txt"}}));
}

struct Case {
  const char* name;
  std::vector<std::string> paths;  // "@" stands for the test's folder
  std::vector<UploadSource> sources;
  // An empty text means the expansion must succeed.
  std::string error;  // expected failure text, "@" replaced likewise
};

// The search resumes after the inserted root, so an '@' in the root itself is not replaced again.
// With root "/tmp/q", "@/a" becomes "/tmp/q/a" and the search goes on at index 6.
std::string fill(std::string s, const std::string& root) {
  for (auto at = s.find('@'); at != std::string::npos; at = s.find('@', at + root.size())) {
    s.replace(at, 1, root);
  }
  return s;
}

TEST(ExpandUploadSources, SingleInputs) {
  const std::vector<Case> cases = {
      {"empty list", {}, {}, ""},
      {"only blanks", {"", "   ", "\t\n", "\u3000 \u00a0"}, {}, ""},
      {"a file", {"@/a/b.txt"}, {{"@/a/b.txt", "b.txt"}}, ""},
      {"white space around a path is trimmed",
       {" \t@/a/b.txt\u3000"},
       {{"@/a/b.txt", "b.txt"}},
       ""},
      {"root has no folder name", {"/"}, {}, "无法识别文件夹名：/"},
      {"a path ending in .. has no folder name", {"@/a/.."}, {}, "无法识别文件夹名：@/a/.."},
      {"missing path",
       {" @/nope "},
       {},
       "读取拖拽源失败：@/nope (No such file or directory (os error 2))"},
      {"a file used as a folder",
       {"@/a/b.txt/c"},
       {},
       "读取拖拽源失败：@/a/b.txt/c (Not a directory (os error 20))"},
      {"a file name that is not UTF-8", {"@/a/\xff.txt"}, {}, "无法识别文件名：@/a/\xff.txt"},
      {"all or nothing",
       {"@/a/b.txt", "@/nope"},
       {},
       "读取拖拽源失败：@/nope (No such file or directory (os error 2))"},
  };
  TempDir t;
  t.file("a/b.txt");
  // This file has to exist, so that its case fails over the name and not over a missing file.
  t.file("a/\xff.txt");
  for (const auto& c : cases) {
    // Names the case in a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.name);
    std::vector<std::string> paths;
    for (const auto& p : c.paths) paths.push_back(fill(p, t.path()));
    auto r = expand_upload_sources(paths);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      std::vector<UploadSource> want;
      // Only the local path depends on the test's folder; the relative path is compared as
      // written.
      for (const auto& s : c.sources) want.push_back({fill(s.localPath, t.path()), s.relativePath});
      EXPECT_EQ(*r, want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), fill(c.error, t.path()));
    }
  }
}

TEST(ExpandUploadSources, LinksAreFollowedButALoopIsWalkedOnce) {
  TempDir t;
  t.file("proj/a.txt");
  t.file("proj/sub/b.txt");
  t.file("other/o.txt");
  // A link's target is resolved from the folder holding the link, so ".." in proj/sub leads to
  // proj.
  ASSERT_EQ(::symlink("..", (t / "proj/sub/up").c_str()), 0);       // back to proj
  ASSERT_EQ(::symlink(".", (t / "proj/self").c_str()), 0);          // back to itself
  ASSERT_EQ(::symlink("../other", (t / "proj/alias").c_str()), 0);  // elsewhere: walked
  ASSERT_EQ(::symlink("a.txt", (t / "proj/link.txt").c_str()), 0);  // a file link

  auto r = expand_upload_sources({t / "proj"});
  ASSERT_TRUE(r.ok()) << r.error();
  // "up" and "self" lead back to folders already being walked and add no entries. "alias" and
  // "link.txt" are listed under the link's own name, which also decides their place in the order.
  EXPECT_EQ(relative_paths(*r), (std::vector<std::string>{"proj/a.txt", "proj/alias/o.txt",
                                                          "proj/link.txt", "proj/sub/b.txt"}));
  // The local path goes through the link and is not rewritten to other/o.txt.
  EXPECT_EQ((*r)[1].localPath, t / "proj/alias/o.txt");
}

TEST(ExpandUploadSources, ABrokenEntryInsideAFolderFailsWithTheSystemText) {
  TempDir t;
  t.file("proj/a.txt");
  // symlink() does not check that its target exists, so this succeeds and leaves a link to
  // nothing.
  ASSERT_EQ(::symlink("gone", (t / "proj/dangling").c_str()), 0);
  auto r = expand_upload_sources({t / "proj"});
  ASSERT_FALSE(r.ok());
  // Unlike a missing dropped path, this error carries neither the prefix nor the path. The
  // readable a.txt does not save the result: one bad entry fails the whole expansion.
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace quon
