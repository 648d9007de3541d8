#pragma once
// Back-pressure for terminal output, counted per page connection and per session.
//
// A page is one load of the page. It keeps its id across reconnects of its connection; a reload
// is a new page. A terminal belongs to the page that opened it: its output goes to that page's
// current connection only and is counted against that connection's account before the event
// leaves, so an acknowledgement can never arrive for output that is not counted yet. A session
// whose account is over the bound stops reading its pty until the page catches up; so does a
// session whose page has no connection at the moment, until the page is back or its grace runs
// out and its sessions are closed (the shell keeps the timer, see Bridge). A connection that
// closes takes its account with it, and a new one starts from what must be sent again. Nothing is
// dropped or reordered while a page is connected, because the reader simply waits.
//
// Besides each session's own bound, all the sessions of one connection together owe at most the
// page's bound. Ten sessions flooding one page would otherwise keep ten sessions' worth in flight:
// the page then holds seconds of output nobody can see yet, and each time it acknowledges, every
// `ssh` behind it wakes to refill its share at once and the page's own thread waits for a core.
// So that one busy session cannot keep the others out of the shared room, a session that owes
// less than a fair share may always send.
//
// Nothing is lost when a page's connection breaks and the page comes back under its id: output
// the page had not acknowledged may have died with the socket, so it is kept until acknowledged
// and sent again, ahead of anything newer, on the page's next connection; output read while the
// page had none waits for it the same way. Each event to such a page carries its position in the
// session's output (counted in units from the session's first output to the page), by which the
// page skips what it had received already. A page without an id cannot come back: nothing is
// kept for it.
//
// Units are UTF-16 code units of the emitted text: that is what the page can count cheaply
// (`data.length`), and it is computed exactly here from the UTF-8 text.
//
// Sessions opened by no page (commands run in-process, as tests do) are not held back and go to
// every page.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quon {

class OutputFlow {
 public:
  using ConnectionId = std::uint64_t;
  // Where an output event goes, besides one connection's id.
  static constexpr ConnectionId kEveryPage = 0;
  static constexpr ConnectionId kNoPage = ~ConnectionId{0};

  static constexpr std::uint64_t kDefaultBound = 4u << 20;
  static constexpr std::uint64_t kDefaultPageBound = 2u << 20;
  static constexpr std::uint64_t kDefaultShare = 256u << 10;

  // `bound`: what one session may owe; `page_bound`: what all the sessions of one connection may
  // owe together, except that a session owing less than `share` may always send.
  explicit OutputFlow(std::uint64_t bound = kDefaultBound,
                      std::uint64_t page_bound = kDefaultPageBound,
                      std::uint64_t share = kDefaultShare)
      : bound_(bound), page_bound_(page_bound), share_(share) {}

  // ---- Shells (main thread)

  // A page connected. `page` is the id it gave; an empty one makes the connection a page of its
  // own that cannot come back. A second connection of the same page takes over from the first.
  ConnectionId connect(const std::string& page);
  // The page a connection speaks for ("" for a connection that is gone).
  std::string page_of(ConnectionId c) const;

  // A page without a connection, from the moment its last one closed.
  struct Absence {
    std::string page;
    std::uint64_t epoch = 0;
  };
  // The connection closed. When that leaves its page without one, the page's absence is
  // returned: the shell waits out the grace, then hands it to expire().
  std::optional<Absence> disconnect(ConnectionId c);
  // The grace ran out. Unless the page came back in the meantime it is forgotten, and the close
  // actions of its sessions are returned, to be run by the caller (outside any of our locks).
  std::vector<std::function<void()>> expire(const Absence& absence);

  // Any thread: the connection's page has written `units` of the session's output.
  void ack(ConnectionId c, const std::string& sessionId, std::uint64_t units);

  // ---- Session maps (any thread)

  // The session belongs to `page` (empty: to no page); `close` ends it when the page is gone.
  void claim(const std::string& sessionId, const std::string& page, std::function<void()> close);
  // The session ended.
  void forget(const std::string& sessionId);

  // ---- Emitting and reading threads

  // What leaves for a page: `text` (may be empty: nothing to send now) goes to `to`, one
  // connection or kEveryPage; kNoPage while the session's page has no connection. `position`
  // is set for pages that can come back.
  struct Outgoing {
    ConnectionId to = kEveryPage;
    std::string text;
    std::optional<std::uint64_t> position;
  };
  // The session's new output (empty when there is none, to send only what waits for a page that
  // came back): what goes out now, counted against the account it goes to before it leaves, so
  // an acknowledgement can never overtake it. Kept for the page's return when it has no
  // connection; kept until acknowledged when it may have to be sent again.
  Outgoing send(const std::string& sessionId, std::string text);
  // Whether the session has output waiting for its page, and the page a connection to take it.
  bool may_release(const std::string& sessionId) const;
  // Waits while the session may not send. Returns true when there is room, false when
  // `max_wait` passed first (so the caller can look at its own stop flags).
  bool wait_for_room(const std::string& sessionId, std::chrono::milliseconds max_wait);
  // What the session's page has not acknowledged on its current connection.
  std::uint64_t unacknowledged(const std::string& sessionId) const;
  // What the session keeps for its page in all (unacknowledged, or read while it was away).
  std::uint64_t kept_units(const std::string& sessionId) const;

  static std::uint64_t utf16_units(std::string_view utf8);

 private:
  struct Page {
    ConnectionId current = 0;  // 0: none at the moment
    std::uint64_t epoch = 0;   // counts the times the page lost its last connection
  };
  // Output kept for a page, and its length in units.
  struct Kept {
    std::string text;
    std::uint64_t units = 0;
  };
  struct Session {
    std::string page;
    std::function<void()> close;
    ConnectionId account = 0;  // the connection `owed` is counted on
    std::uint64_t owed = 0;
    // Units of output sent to the page so far: the position of the next event.
    std::uint64_t sent = 0;
    // Sent on `account` and not acknowledged, oldest first, for a page that can come back; the
    // first `unacked_done` units of the first are acknowledged already.
    std::deque<Kept> unacked;
    std::uint64_t unacked_done = 0;
    // Read while the page had no connection; follows what was sent.
    Kept waiting;
  };

  static bool can_come_back(const std::string& page) { return !page.empty() && page[0] != '#'; }
  static void drop_acknowledged(Session& s, std::uint64_t units);
  // What is to be sent again on a new connection, and where it starts.
  static Kept take_unacknowledged(Session& s, std::uint64_t& position);
  bool has_room_locked(const std::string& sessionId) const;

  const std::uint64_t bound_;
  const std::uint64_t page_bound_;
  const std::uint64_t share_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Page> pages_;
  std::unordered_map<ConnectionId, std::string> connections_;
  std::unordered_map<std::string, Session> sessions_;
  ConnectionId next_connection_ = 1;
};

}  // namespace quon
