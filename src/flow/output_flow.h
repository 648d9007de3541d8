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
// A session's status events travel with its output to such a page: each is numbered in its
// session (`seq`), waits with the output while the page is away, and is kept and sent again like
// output until output sent after it is acknowledged (which shows it arrived); the page drops a
// number it has seen. A session that ends before its page has acknowledged its last output and
// its end (the connection may break with them on their way) stays so that they can go again:
// they are what its tab needs most, and no thread of the session is left to send them, so the
// shell does as the page connects. So that a page that lives long does not collect every session
// it ever opened, only its last kKeptEnded ended sessions are kept.
//
// Units are UTF-16 code units of the emitted text: that is what the page can count cheaply
// (`data.length`), and it is computed exactly here from the UTF-8 text.
//
// Sessions opened by no page (commands run in-process, as tests do) are not held back and go to
// every page.
//
// What a page acknowledges is only its word: a page that acknowledges output it never read would
// keep every session sending while the shell's queue for its socket grows without end. So the
// shell also says when it holds more for a connection than it lets wait (set_backlogged), and
// while it does, no session sends on that connection; the sessions go on once the socket has
// drained. An acknowledgement never pays off more than is owed.
//
// The three parts are plain classes of their own: the pages and their connections
// (page_registry.h), what each session owes (output_credit.h) and what a page may have to be sent
// again (replay_log.h). OutputFlow puts them together under its one lock, and is the gate a
// terminal's reader waits at (output_gate.h).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "flow/output_credit.h"
#include "flow/output_gate.h"
#include "flow/page_registry.h"
#include "flow/replay_log.h"

namespace quon {

class OutputFlow final : public OutputGate {
 public:
  using ConnectionId = PageRegistry::ConnectionId;
  // Where an output event goes, besides one connection's id.
  static constexpr ConnectionId kEveryPage = 0;
  static constexpr ConnectionId kNoPage = ~ConnectionId{0};

  static constexpr std::uint64_t kDefaultBound = 4u << 20;
  static constexpr std::uint64_t kDefaultPageBound = 2u << 20;
  static constexpr std::uint64_t kDefaultShare = 256u << 10;
  // Ended sessions kept per page for its return (see above).
  static constexpr std::size_t kKeptEnded = 16;

  // `bound`: what one session may owe; `page_bound`: what all the sessions of one connection may
  // owe together, except that a session owing less than `share` may always send.
  explicit OutputFlow(std::uint64_t bound = kDefaultBound,
                      std::uint64_t page_bound = kDefaultPageBound,
                      std::uint64_t share = kDefaultShare)
      : credit_(bound, page_bound, share) {}

  // ---- Shells (main thread)

  // A page connected. `page` is the id it gave; an empty one makes the connection a page of its
  // own that cannot come back. A second connection of the same page takes over from the first.
  ConnectionId connect(const std::string& page);
  // The page a connection speaks for ("" for a connection that is gone).
  std::string page_of(ConnectionId c) const;
  // Whether the page is known: it has a connection, or its grace has not run out.
  bool has_page(const std::string& page) const;
  // Any thread. Whether the page has a connection at the moment.
  bool connected(const std::string& page) const;

  // A page without a connection, from the moment its last one closed.
  using Absence = PageRegistry::Absence;
  // The connection closed. When that leaves its page without one, the page's absence is
  // returned: the shell waits out the grace, then hands it to expire().
  std::optional<Absence> disconnect(ConnectionId c);
  // The grace ran out. Unless the page came back in the meantime it is forgotten, and the close
  // actions of its sessions are returned, to be run by the caller (outside any of our locks).
  std::vector<std::function<void()>> expire(const Absence& absence);

  // Any thread: the connection's page has written `units` of the session's output.
  void ack(ConnectionId c, const std::string& sessionId, std::uint64_t units);
  // Main thread (the shell): whether the shell's queue for the connection's socket is over its
  // bound. Forgotten with the connection.
  void set_backlogged(ConnectionId c, bool backlogged);

  // ---- Session maps (any thread)

  // The session belongs to `page` (empty: to no page); `close` ends it when the page is gone.
  void claim(const std::string& sessionId, const std::string& page, std::function<void()> close);
  // The session reads no more output: its debt no longer counts, and unless its page may still
  // have to be sent some of it (or its last status), it is forgotten.
  void forget(const std::string& sessionId) override;

  // ---- Emitting and reading threads

  using Piece = OutputPiece;
  // What leaves for a page, in order: to `to`, one connection or kEveryPage; kNoPage while the
  // session's page has no connection (then `pieces` is empty).
  struct Outgoing {
    ConnectionId to = kEveryPage;
    std::vector<Piece> pieces;
  };
  // The session's new output (empty when there is none, to send only what waits for a page that
  // came back): what goes out now, counted against the account it goes to before it leaves, so
  // an acknowledgement can never overtake it. Kept for the page's return when it has no
  // connection; kept until acknowledged when it may have to be sent again.
  Outgoing send(const std::string& sessionId, std::string text);
  // A status event of the session, in order with its output. Every page hears it as it happens,
  // as always; for a page that can come back it is also numbered and kept as above, and what goes
  // again goes to that page only.
  Outgoing status(const std::string& sessionId, Json payload);
  // Shells (main thread), for a connection that just opened: what ended sessions of its page
  // still owe it, per session. Live sessions send theirs themselves (send, or release_held).
  std::vector<std::pair<std::string, Outgoing>> release_ended(ConnectionId c);
  // Whether the session has output waiting for its page, and the page a connection to take it.
  bool may_release(const std::string& sessionId) const;
  // Waits while the session may not send. Returns true when there is room, false when
  // `max_wait` passed first (so the caller can look at its own stop flags).
  bool wait_for_room(const std::string& sessionId, std::chrono::milliseconds max_wait);
  // Waits while the session may not send, until `stop` is requested (see OutputGate).
  bool wait_for_room(const std::string& sessionId, std::stop_token stop) override;
  // What the session's page has not acknowledged on its current connection.
  std::uint64_t unacknowledged(const std::string& sessionId) const;
  // What the session keeps for its page in all (unacknowledged, or read while it was away).
  std::uint64_t kept_units(const std::string& sessionId) const;

  static std::uint64_t utf16_units(std::string_view utf8);

 private:
  struct Session {
    std::string page;
    std::function<void()> close;
    OutputCredit::Account account;
    ReplayLog log;
    // The session reads no more output (0: it still does); counts the ends, oldest first.
    std::uint64_t ended = 0;
  };

  // Everything the session has for `current` now, counted there: see ReplayLog::flush.
  Outgoing flush_locked(Session& s, ConnectionId current, std::optional<Piece> fresh);
  bool has_room_locked(const std::string& sessionId) const;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  PageRegistry pages_;
  const OutputCredit credit_;
  std::unordered_map<std::string, Session> sessions_;
  std::uint64_t ends_ = 0;
};

}  // namespace quon
