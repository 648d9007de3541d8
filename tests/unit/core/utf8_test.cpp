#include <gtest/gtest.h>

#include "core/utf8.h"

TEST(Utf8, InvalidBytesBecomeReplacementCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"中", "中"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE4\xB8", "\xEF\xBF\xBD"},  // cut short at the end
      {"\xE4\xB8"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(quon::to_valid_utf8(c.in), c.out);
}

TEST(Utf8, CompletePrefixStopsBeforeACutCharacter) {
  const std::string zh = "中";  // E4 B8 AD
  EXPECT_EQ(quon::complete_utf8_prefix("ab"), 2u);
  EXPECT_EQ(quon::complete_utf8_prefix("ab" + zh.substr(0, 1)), 2u);
  EXPECT_EQ(quon::complete_utf8_prefix("ab" + zh.substr(0, 2)), 2u);
  EXPECT_EQ(quon::complete_utf8_prefix("ab" + zh), 5u);
  EXPECT_EQ(quon::complete_utf8_prefix("ab\xFF"), 3u);  // invalid, not incomplete: pass it on
}
