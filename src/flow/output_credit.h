#pragma once
// What each session owes the page connection it sends on, and when that stops it (see
// output_flow.h): a session may owe at most its own bound; all the sessions of one connection
// together at most the page's bound, except that a session owing less than a fair share may always
// send, so that one busy session cannot keep the others out of the shared room.
//
// Not thread-safe: OutputFlow keeps it under its lock.
#include <cstdint>

#include "flow/page_registry.h"

namespace quon {

class OutputCredit {
 public:
  using ConnectionId = PageRegistry::ConnectionId;

  // One session's debt, counted on the connection it last sent on.
  class Account {
   public:
    ConnectionId on() const { return on_; }
    std::uint64_t owed() const { return owed_; }
    // The session sends on `c`. A connection other than the account's has an account of its own
    // that starts from nothing: true when the account started over so.
    bool move_to(ConnectionId c) {
      if (on_ == c) return false;
      on_ = c;
      owed_ = 0;
      return true;
    }
    void charge(std::uint64_t units) { owed_ += units; }
    // The page says it has written `units` that came on `c`. An acknowledgement is only the
    // page's word: it never pays off more than is owed, and one that came on another connection
    // pays nothing (what that one was sent goes again on the current one). Returns what it paid.
    std::uint64_t pay(ConnectionId c, std::uint64_t units);

   private:
    ConnectionId on_ = 0;
    std::uint64_t owed_ = 0;
  };

  OutputCredit(std::uint64_t bound, std::uint64_t page_bound, std::uint64_t share)
      : bound_(bound), page_bound_(page_bound), share_(share) {}

  // Whether a session with `account` may send on `current`, its page's connection now.
  // `page_owes()` gives what all the live sessions on `current` owe together; it is asked only
  // when that decides.
  template <class PageOwes>
  bool may_send(const Account& account, ConnectionId current, PageOwes&& page_owes) const {
    if (account.on() != current) return true;
    if (account.owed() >= bound_) return false;
    if (account.owed() < share_) return true;
    return page_owes() < page_bound_;
  }

 private:
  const std::uint64_t bound_;
  const std::uint64_t page_bound_;
  const std::uint64_t share_;
};

}  // namespace quon
