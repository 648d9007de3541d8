/*
 * Checks how ids are read, written and made, and how the store's lock behaves after a failure.
 * Accepted texts go through parse_uuid and back through format_uuid, refused ones are compared by
 * exact message, and the lock is driven through a success, an exception and one more call.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "store/poison_mutex.h"
#include "store/uuid.h"

namespace {

using quon::store::format_uuid;
using quon::store::parse_uuid;

TEST(Uuid, EveryUsualFormNamesTheSameId) {
  const std::string canonical = "3f2b8c1e-9a4d-4e7b-8c2a-1d5e6f7a8b9c";
  for (const std::string& text : {canonical, std::string("3F2B8C1E-9A4D-4E7B-8C2A-1D5E6F7A8B9C"),
                                  std::string("3f2b8c1e9a4d4e7b8c2a1d5e6f7a8b9c"),
                                  "{" + canonical + "}", "urn:uuid:" + canonical}) {
    auto r = parse_uuid(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(format_uuid(r.value()), canonical);
  }
}

// Groups count from 0 and characters from 1, with any prefix included: the `x` is the 35th
// character of the id, and the 9 of `urn:uuid:` make it 44. Braces call for the hyphenated form,
// so 32 bare digits inside them count as one group.
TEST(Uuid, RefusalsSayWhatIsWrong) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"3f2b8c1e-9a4d-4e7b-8c2a-1d5e6f7a8b9",
       "invalid group length in group 4: expected 12, found 11"},
      {"3f2b8c1e9-a4d-4e7b-8c2a-1d5e6f7a8b9c",
       "invalid group length in group 0: expected 8, found 9"},
      {"3f2b8c1e-9a4d-4e7b-8c2a1d5e6f7a8b9c", "invalid group count: expected 5, found 4"},
      {"{3f2b8c1e9a4d4e7b8c2a1d5e6f7a8b9c}", "invalid group count: expected 5, found 1"},
      {"3f2b8c1e-9a4d-4e7b-8c2a-1d5e6f7a8b9ü",
       "invalid character: expected an optional prefix of "
       "`urn:uuid:` followed by [0-9a-fA-F-], found `ü` at 36"},
      {"urn:uuid:3f2b8c1e-9a4d-4e7b-8c2a-1d5e6f7a8bxc",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], "
       "found `x` at 44"},
      {"3f2b8c1e9a4d4e7b8c2a1d5e6f7a8b9c00",
       "invalid length: expected length 32 for simple format, found 34"},
  };
  for (const auto& c : cases) {
    auto r = parse_uuid(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
}

TEST(Uuid, NewIdsAreVersion4WithTheStandardVariant) {
  auto a = quon::store::new_uuid_v4();
  auto b = quon::store::new_uuid_v4();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a.value(), b.value());
  // The version is the high half of byte 6 and the variant the top two bits of byte 8: 0x4e >> 4
  // is 4, and 0x8c >> 6 is 2.
  EXPECT_EQ(a.value()[6] >> 4, 4);
  EXPECT_EQ(a.value()[8] >> 6, 2);
}

TEST(PoisonMutex, AnOperationCutShortRefusesEveryLaterOne) {
  quon::store::PoisonMutex mu;
  auto ok = mu.with_lock([]() -> quon::AppResult<int> { return 1; });
  ASSERT_TRUE(ok.ok());
  // The exception does not leave with_lock: it comes back as an error that carries its text.
  auto cut = mu.with_lock([]() -> quon::AppResult<int> { throw std::runtime_error("half-way"); });
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().display(), "io error: half-way");
  // This operation would succeed if it ran, so the refusal can only come from the lock itself.
  auto later = mu.with_lock([]() -> quon::AppResult<void> { return {}; });
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error().display(), "io error: lock poisoned");
}

}  // namespace
