/*
 * Checks the pure path and listing rules of SFTP transfers, without a server. A typed remote path
 * is first cleaned, then either split into the folders to create, parents first, or joined with a
 * file name for an upload. The listing test feeds raw names and attributes through build_listing
 * and on to JSON, fixing both the order of the rows and which values become null.
 */
#include <gtest/gtest.h>

#include "sftp/remote_dirs.h"
#include "sftp/transfers.h"

namespace quon {
namespace {

// Control characters go even from the middle of a path, so "/sr\tv/a\nb" becomes "/srv/ab", while
// a trailing slash stays.
TEST(NormalizeRemotePath, RemovesControlsTrimsAndFallsBackToDot) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "."},
      {"   ", "."},
      {"\t\n", "."},
      {"/srv/a", "/srv/a"},
      {"  /srv/a/  ", "/srv/a/"},
      {"/sr\tv/a\nb", "/srv/ab"},
      {"\x7f/tmp\x01", "/tmp"},
      {"\u3000/tmp\u00a0", "/tmp"},  // ideographic and no-break spaces are white space too
      {"C:\\dir", "C:\\dir"},        // backslashes stay
      {"~/x", "~/x"},                // no expansion: the server resolves it
      {"/数据/ 目录", "/数据/ 目录"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_remote_path(c.in), c.out) << c.in;
}

// Empty and "." parts vanish, but a path containing ".." is left as a single level, because its
// meaning depends on links on the server.
TEST(RemoteDirLevels, AbsoluteRelativeAndDotDot) {
  struct Case {
    std::string in;
    std::vector<std::string> levels;
  } cases[] = {
      {"/srv/a/b", {"/srv", "/srv/a", "/srv/a/b"}},
      {"a/b", {"a", "a/b"}},
      {"./a//b/./", {"a", "a/b"}},
      {"//x", {"/x"}},
      {"/srv/x/../y", {"/srv/x/../y"}},
      {"../up", {"../up"}},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_dir_levels(c.in), c.levels) << c.in;
}

TEST(RemoteUploadPath, JoinsDirectoryAndName) {
  struct Case {
    std::string dir, name, out;
  } cases[] = {
      {".", "a.txt", "./a.txt"},
      {"/tmp/", "a.txt", "/tmp/a.txt"},
      {"/tmp", "a.txt", "/tmp/a.txt"},
      {"/", "a.txt", "/a.txt"},
      {"rel/dir", "a.txt", "rel/dir/a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_upload_path(c.dir, c.name), c.out);
  // Chains the two steps: an empty folder becomes "." and so yields a relative path, not "/a.txt".
  EXPECT_EQ(remote_upload_path(normalize_remote_path(""), "a.txt"), "./a.txt");
}

TEST(LocalArchivePath, TransferIdCannotLeaveTheFolder) {
  // Slashes turn into underscores and dots stay, so the second id is one odd file name and not a
  // climb.
  EXPECT_EQ(local_archive_path("/dl", "t1"), "/dl/.quon-download-t1.tar.gz");
  EXPECT_EQ(local_archive_path("/dl", "../../etc/x"), "/dl/.quon-download-.._.._etc_x.tar.gz");
}

// The defaults give a plain size and time, so a row spells out only what it tests.
RemoteAttrs attrs(std::optional<std::uint32_t> perm, std::optional<std::uint64_t> size = 7,
                  std::optional<std::uint64_t> mtime = 1600000000) {
  return RemoteAttrs{size, mtime, perm};
}

TEST(BuildListing, GroupsDirsFilesOthersAndSortsByBytes) {
  std::vector<std::pair<std::string, RemoteAttrs>> raw = {
      {"z.txt", attrs(0100644)},
      {".", attrs(040755)},
      {"b", attrs(040755)},
      {"link", attrs(0120777)},
      {"B.txt", attrs(0100600)},
      {"..", attrs(040755)},
      {"ab", attrs(040700)},
      {"a", attrs(040700)},
      {"fifo", attrs(010644)},
      {"bad\xff", attrs(0100644)},
      {"noperm", attrs(std::nullopt)},
      {"a.txt", attrs(0100644, std::nullopt)},
  };
  // Twelve entries become nine rows: ".", ".." and the name that is not valid UTF-8 are dropped.
  // "B.txt" comes before "a.txt" because bytes are compared, and an upper-case B is the smaller
  // byte.
  auto rows = build_listing(raw);
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "ab", "b", "B.txt", "a.txt", "z.txt", "fifo",
                                             "link", "noperm"}));
  // The mode is passed on whole, type bits included: octal 100644 is 33188.
  Json file = to_json(rows[5]);
  EXPECT_EQ(file.dump(),
            R"({"name":"z.txt","entryType":"file","sizeBytes":7,"mtimeUnixSecs":1600000000,)"
            R"("modeBits":33188,"isDir":false,"isFile":true})");
  EXPECT_EQ(to_json(rows[0])["sizeBytes"], nullptr);  // a dir has no size
  EXPECT_EQ(to_json(rows[4])["sizeBytes"], nullptr);  // a file without a reported size
  EXPECT_EQ(to_json(rows[7])["sizeBytes"], nullptr);  // a link is "other"
  EXPECT_EQ(to_json(rows[8])["modeBits"], nullptr);
  EXPECT_EQ(rows[8].entryType, "other");
}

}  // namespace
}  // namespace quon
