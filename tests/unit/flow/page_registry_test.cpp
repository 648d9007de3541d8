/*
 * Drives the registry that ties connection ids to page ids, with a fresh one in each test. The
 * value one call returns feeds a later one: connect gives a connection id, disconnecting the
 * current connection gives an absence, and expire takes that absence back. A current connection of
 * 0 means the page is known but away.
 */
#include "flow/page_registry.h"

#include <gtest/gtest.h>

using quon::PageRegistry;

// A page keeps its id across its connections: a newer connection takes over, an older one that
// closes late leaves it alone, and only the grace of its last absence may forget it.
TEST(PageRegistry, ANewerConnectionTakesOverAndOnlyTheLastAbsenceCounts) {
  PageRegistry pages;
  const auto a1 = pages.connect("page");
  const auto a2 = pages.connect("page");
  EXPECT_EQ(pages.current("page"), a2);
  EXPECT_FALSE(pages.disconnect(a1).has_value()) << "a replaced connection leaves the page be";
  EXPECT_EQ(pages.current("page"), a2);
  EXPECT_EQ(pages.page_of(a1), "") << "a closed connection speaks for nobody";

  const auto first = pages.disconnect(a2);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->page, "page");
  EXPECT_TRUE(pages.known("page")) << "away, within its grace";
  EXPECT_EQ(pages.current("page"), 0u);

  const auto a3 = pages.connect("page");
  EXPECT_FALSE(pages.expire(*first)) << "it came back within the grace";
  const auto second = pages.disconnect(a3);
  ASSERT_TRUE(second.has_value());
  // The page is away again here, so expire can't go by absence alone: it has to tell the first
  // absence from the second, or an old grace would cut the new one short.
  EXPECT_FALSE(pages.expire(*first)) << "an earlier absence's grace";
  EXPECT_TRUE(pages.expire(*second));
  EXPECT_FALSE(pages.known("page"));
  EXPECT_FALSE(pages.expire(*second)) << "forgotten once";
}

TEST(PageRegistry, AConnectionWithoutAPageIdIsAPageOfItsOwnThatCannotComeBack) {
  PageRegistry pages;
  // Both connections pass the same empty id, yet b must not take over from a as it would on a
  // named page.
  const auto a = pages.connect("");
  const auto b = pages.connect("");
  EXPECT_NE(pages.page_of(a), pages.page_of(b));
  EXPECT_EQ(pages.current(pages.page_of(a)), a);
  struct Case {
    std::string page;
    bool comes_back;
  } cases[] = {{"page-1", true}, {"", false}, {pages.page_of(a), false}};
  // can_come_back is asked without a registry, so the id's text alone must show that it was made
  // up for a nameless connection.
  for (const auto& c : cases) {
    EXPECT_EQ(PageRegistry::can_come_back(c.page), c.comes_back) << '"' << c.page << '"';
  }
}

TEST(PageRegistry, ASessionMayBelongToAPageThatIsAwayFromTheStart) {
  PageRegistry pages;
  pages.add_absent("late");
  EXPECT_TRUE(pages.known("late"));
  EXPECT_EQ(pages.current("late"), 0u);
  const auto c = pages.connect("late");
  EXPECT_EQ(pages.current("late"), c);
  pages.add_absent("late");
  EXPECT_EQ(pages.current("late"), c) << "a page that is there stays connected";
}

TEST(PageRegistry, ABacklogMarkGoesWithItsConnection) {
  PageRegistry pages;
  const auto c = pages.connect("page");
  pages.set_backlogged(c, true);
  EXPECT_TRUE(pages.backlogged(c));
  pages.set_backlogged(c, false);
  EXPECT_FALSE(pages.backlogged(c));
  // Marked once more so that the disconnect has a mark to drop; otherwise the check after it would
  // pass on the value cleared above.
  pages.set_backlogged(c, true);
  ASSERT_TRUE(pages.disconnect(c).has_value());
  EXPECT_FALSE(pages.backlogged(c));
  pages.set_backlogged(c, true);
  EXPECT_FALSE(pages.backlogged(c)) << "a connection that is gone is not marked again";
}
