/*
 * Checks the accounting of a session's unacknowledged output without threads or clocks. An account
 * belongs to one connection at a time, grows as output is charged and shrinks as it is paid, and
 * the credit rule weighs it against the session's bound, the page's bound and the fair share.
 */
#include "flow/output_credit.h"

#include <gtest/gtest.h>

using quon::OutputCredit;

// A page's acknowledgements are only its word: one never pays off more than is owed, nor what
// was owed on another connection.
TEST(OutputCredit, AnAcknowledgementPaysOffOnlyWhatIsOwedOnItsConnection) {
  OutputCredit::Account a;
  EXPECT_TRUE(a.move_to(7));
  a.charge(100);
  EXPECT_EQ(a.pay(8, 60), 0u) << "another connection's acknowledgement";
  EXPECT_EQ(a.pay(7, 60), 60u);
  // Of the 100 charged, 60 are already paid, so only 40 can still be taken off.
  EXPECT_EQ(a.pay(7, 1'000'000), 40u);
  EXPECT_EQ(a.owed(), 0u);
  a.charge(10);
  EXPECT_EQ(a.owed(), 10u) << "no credit is left over from an acknowledgement past the debt";

  EXPECT_FALSE(a.move_to(7)) << "the same connection goes on with its account";
  EXPECT_TRUE(a.move_to(9));
  EXPECT_EQ(a.owed(), 0u) << "a new connection starts from nothing";
  EXPECT_EQ(a.on(), 9u);
}

TEST(OutputCredit, ASessionMaySendUnderItsBoundAndItsPagesUnlessItOwesLessThanAShare) {
  // Both bounds are exclusive: with 50 owed, a page total of 149 may send and 150 may not.
  const OutputCredit credit(/*bound=*/100, /*page_bound=*/150, /*share=*/20);
  struct Case {
    const char* name;
    std::uint64_t owed;
    bool on_current;
    std::uint64_t page_owes;
    bool may_send;
    bool page_asked;
  } cases[] = {
      {"a new connection owes nothing yet", 500, false, 500, true, false},
      {"at its own bound", 100, true, 100, false, false},
      {"under its share, the page far over", 19, true, 10'000, true, false},
      {"past its share, the page under its bound", 50, true, 149, true, true},
      {"past its share, the page at its bound", 50, true, 150, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputCredit::Account a;
    a.move_to(1);
    a.charge(c.owed);
    bool asked = false;
    // The account is on connection 1; asking about 2 makes its debt an old connection's, which
    // does not count.
    const bool may = credit.may_send(a, c.on_current ? 1 : 2, [&] {
      asked = true;
      return c.page_owes;
    });
    EXPECT_EQ(may, c.may_send);
    EXPECT_EQ(asked, c.page_asked) << "the page's sum is asked only when it decides";
  }
}
