// The store's owner-only files on Windows: the DACL takes the place of 0700 / 0600.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sys/private_files.h"
#include "sys/win_security.h"
#include "windows/windows_test_support.h"

namespace quon::store {
namespace {

namespace fs = std::filesystem;
using platform::is_owner_only;

// Lists one level only, in whatever order the system gives, so an exact comparison holds without
// sorting only while at most one entry is expected. A missing folder throws.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Wine keeps no security descriptor beyond what the Unix mode bits say, so the descriptors
// themselves are checked on Windows only; under Wine the calls still have to succeed and the
// content to be right.
bool skip_descriptor_checks() {
  return quon::testing::running_under_wine();
}

TEST(WindowsPrivateFiles, WriteReplacesTheWholeFileAndLeavesNoTemporaryFile) {
  quon::testing::TempDir tmp;
  const fs::path file = tmp.path() / "servers.json";
  // The first text is 33 bytes and the second 6, so a write that did not drop the old content
  // would leave 27 stale bytes for the comparison below to catch.
  ASSERT_TRUE(write_private_file(file, "first, and longer than the second"));
  ASSERT_TRUE(write_private_file(file, "second"));
  auto back = read_file_if_exists(file);
  ASSERT_TRUE(back) << back.error().display();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, "second");
  // Comparing the whole listing catches a leftover temporary file whatever its name.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"servers.json"});
}

TEST(WindowsPrivateFiles, MissingFileIsNoneAndAMissingFolderIsNotAnError) {
  quon::testing::TempDir tmp;
  // Absence can lie in the file or in its parent; both must give a successful result holding an
  // empty optional, so a caller can tell "nothing stored yet" from a failed read.
  for (const fs::path& p : {tmp.path() / "absent.json", tmp.path() / "no-dir" / "absent.json"}) {
    auto r = read_file_if_exists(p);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(r->has_value());
  }
}

TEST(WindowsPrivateFiles, WriteIntoAMissingFolderFailsAndCreatesNothing) {
  quon::testing::TempDir tmp;
  auto r = write_private_file(tmp.path() / "no-dir" / "key.b64", "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io_kind(), AppError::IoKind::NotFound) << r.error().display();
  // An empty parent shows that neither the file nor "no-dir" was made on the way to the failure.
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(WindowsPrivateFiles, PrivateFolderIsCreatedWithItsParents) {
  quon::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b" / "vesk-ssh";
  ASSERT_TRUE(ensure_private_dir(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  // Again on the existing folder: fine.
  EXPECT_TRUE(ensure_private_dir(dir));
}

TEST(WindowsPrivateFiles, NewFilesAndFoldersAreOwnerOnly) {
  if (skip_descriptor_checks()) GTEST_SKIP() << "Wine keeps no security descriptors";
  quon::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "new" / "vesk-ssh";
  ASSERT_TRUE(ensure_private_dir(dir));
  ASSERT_TRUE(write_private_file(dir / "key.b64", "k"));
  // Only the last folder and the file are checked; the parent "new" is left out.
  for (const auto& p : {dir, dir / "key.b64"}) {
    auto owner_only = is_owner_only(p);
    ASSERT_TRUE(owner_only) << owner_only.error().display();
    EXPECT_TRUE(*owner_only) << p.string();
  }
}

TEST(WindowsPrivateFiles, ExistingFolderAndFileAreNarrowedToTheOwner) {
  if (skip_descriptor_checks()) GTEST_SKIP() << "Wine keeps no security descriptors";
  quon::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "wide";
  fs::create_directories(dir);
  const fs::path file = dir / "servers.json";
  // The unnamed stream closes at the end of this statement, so the file is complete and no handle
  // is open when its access is checked and narrowed.
  std::ofstream(file) << "[]";
  // Created plainly, both carry what the temporary folder passes on.
  ASSERT_TRUE(is_owner_only(dir));
  // Both must start out wide, or the checks after the narrowing would pass without it having done
  // anything.
  EXPECT_FALSE(*is_owner_only(dir));
  EXPECT_FALSE(*is_owner_only(file));
  ASSERT_TRUE(ensure_private_dir(dir));
  narrow_to_owner(file);
  EXPECT_TRUE(*is_owner_only(dir));
  EXPECT_TRUE(*is_owner_only(file));
  // Narrowing must leave the owner able to read the file, with its content untouched.
  auto back = read_file_if_exists(file);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(**back, "[]");
}

TEST(WindowsPrivateFiles, AFileWhereTheFolderShouldBeIsRefused) {
  quon::testing::TempDir tmp;
  const fs::path not_dir = tmp.path() / "vesk-ssh";
  std::ofstream(not_dir) << "x";
  EXPECT_FALSE(ensure_private_dir(not_dir));
}

}  // namespace
}  // namespace quon::store
