// Which clicked addresses may leave the window for the system's default handler.
#include <gtest/gtest.h>

#include "sys/open_external.h"

namespace quon {
namespace {

TEST(ExternalAddress, OnlyWebAndMailSchemesLeaveTheWindow) {
  const struct {
    const char* uri;
    bool external;
  } cases[] = {
      {"https://example.com/a?b=1&c=2", true},
      {"HTTP://EXAMPLE.COM", true},
      {"mailto:someone@example.com", true},
      {"tel:+86-10-1234", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ms-settings:privacy", false},
      {"C:\\Windows\\system32\\calc.exe", false},  // a drive letter reads as a scheme
      {"\\\\server\\share\\x.exe", false},
      {"/usr/bin/xterm", false},
      {"https", false},
      {":https://x", false},
      {"ht tp://x", false},
      {"https+x://x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(external_address(c.uri), c.external) << c.uri;
}

}  // namespace
}  // namespace quon
