// The page's storage key kept by the backend: made once, owner-only, an old key adopted.
#include "store/page_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/store_crypto.h"
#include "store_fixture.h"

namespace quon {
namespace {
namespace fs = std::filesystem;

// 32 bytes take 44 base64 characters, the last of them padding.
const std::string kLegacy = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31

// The mask drops the file type bits. The struct starts zeroed, so a failed stat gives mode 0 and
// the comparisons with 0600 or 0700 fail.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(PageKeyFile, FirstUseMakesAKeyOwnerOnlyAndKeepsItAfterARestart) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "vesk-ssh" / kPageKeyFileName;
  // The parent folder does not exist yet, so get has to create it as well as the key. Each new
  // PageKeyFile on the same path stands for a new process.
  auto first = PageKeyFile(file).get(std::nullopt);
  ASSERT_TRUE(first.ok()) << first.error().display();
  auto bytes = store::base64_decode(first.value());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  // A new process (a restart) reads the same key; an offered key no longer changes it.
  EXPECT_EQ(PageKeyFile(file).get(std::nullopt).value(), first.value());
  EXPECT_EQ(PageKeyFile(file).get(kLegacy).value(), first.value());
}

// An offered key is taken only if it decodes to exactly 32 bytes. Otherwise get still succeeds
// with some other key, and the unusable offer is not reported as an error.
TEST(PageKeyFile, TheKeyThePageKeptSoFarIsAdoptedWhenThereIsNone) {
  struct Case {
    std::optional<std::string> offered;
    bool adopted;
  };
  const Case cases[] = {
      {kLegacy, true},
      {std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="), false},  // 31 bytes
      {std::string("not base64!"), false},
      {std::string(""), false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path file = dir.path() / kPageKeyFileName;
    auto got = PageKeyFile(file).get(c.offered);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value() == kLegacy, c.adopted) << c.offered.value_or("(none)");
    // Holds for adopted and newly made keys alike: the file contains exactly the returned text,
    // without a newline.
    EXPECT_EQ(testing::read_text(file), got.value());
  }
}

TEST(PageKeyFile, AWideFileIsNarrowedAndADamagedOneIsNeverReplaced) {
  testing::TempDir dir;
  const fs::path file = dir.path() / kPageKeyFileName;
  testing::write_text(file, kLegacy + "\n");
  ::chmod(file.c_str(), 0644);
  // The newline after the key is not part of the returned value.
  EXPECT_EQ(PageKeyFile(file).get(std::nullopt).value(), kLegacy);
  EXPECT_EQ(mode_of(file), 0600u);

  testing::write_text(file, "garbage");
  // A valid key is offered here, yet the damaged file still wins and causes an error, because
  // adoption is meant only for a file that does not exist.
  auto got = PageKeyFile(file).get(kLegacy);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().display().find("damaged"), std::string::npos);
  EXPECT_EQ(testing::read_text(file), "garbage");
}

}  // namespace
}  // namespace quon
