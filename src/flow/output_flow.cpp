#include "flow/output_flow.h"

#include <algorithm>
#include <utility>

namespace quon {

OutputFlow::ConnectionId OutputFlow::connect(const std::string& page) {
  ConnectionId c = 0;
  {
    std::lock_guard lk(mu_);
    c = next_connection_++;
    // '#' is never part of a page's own id, so a connection's private page cannot be claimed.
    const std::string name = page.empty() ? "#" + std::to_string(c) : page;
    connections_[c] = name;
    // The page's sessions start new accounts here with their next output (see send).
    pages_[name].current = c;
  }
  cv_.notify_all();
  return c;
}

std::string OutputFlow::page_of(ConnectionId c) const {
  std::lock_guard lk(mu_);
  auto it = connections_.find(c);
  return it == connections_.end() ? std::string() : it->second;
}

bool OutputFlow::has_page(const std::string& page) const {
  std::lock_guard lk(mu_);
  return pages_.count(page) != 0;
}

bool OutputFlow::connected(const std::string& page) const {
  std::lock_guard lk(mu_);
  auto it = pages_.find(page);
  return it != pages_.end() && it->second.current != 0;
}

std::optional<OutputFlow::Absence> OutputFlow::disconnect(ConnectionId c) {
  std::optional<Absence> absent;
  {
    std::lock_guard lk(mu_);
    auto it = connections_.find(c);
    if (it == connections_.end()) return std::nullopt;
    const std::string name = std::move(it->second);
    connections_.erase(it);
    backlogged_.erase(c);
    auto page = pages_.find(name);
    // A connection that a newer one of its page replaced leaves the page as it is.
    if (page == pages_.end() || page->second.current != c) return std::nullopt;
    page->second.current = 0;
    absent = Absence{name, ++page->second.epoch};
  }
  cv_.notify_all();
  return absent;
}

std::vector<std::function<void()>> OutputFlow::expire(const Absence& absence) {
  std::vector<std::function<void()>> closes;
  std::lock_guard lk(mu_);
  auto page = pages_.find(absence.page);
  if (page == pages_.end() || page->second.current != 0 || page->second.epoch != absence.epoch) {
    return closes;
  }
  pages_.erase(page);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    Session& s = it->second;
    if (s.page == absence.page) {
      if (s.ended) {
        it = sessions_.erase(it);
        continue;
      }
      if (s.close) closes.push_back(s.close);
    }
    ++it;
  }
  return closes;
}

void OutputFlow::ack(ConnectionId c, const std::string& sessionId, std::uint64_t units) {
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(sessionId);
    // Acks from another connection than the one charged are for output that is sent again on
    // the current one, and acknowledged there.
    if (it == sessions_.end() || it->second.account != c) return;
    Session& s = it->second;
    const std::uint64_t paid = std::min(units, s.owed);
    s.owed -= paid;
    drop_acknowledged(s, paid);
    // An ended session whose page has everything has nothing left to do.
    if (s.ended && s.unacked.empty() && s.waiting.empty()) sessions_.erase(it);
  }
  cv_.notify_all();
}

void OutputFlow::set_backlogged(ConnectionId c, bool backlogged) {
  {
    std::lock_guard lk(mu_);
    if (!backlogged) {
      backlogged_.erase(c);
    } else if (connections_.contains(c)) {
      backlogged_.insert(c);
    }
  }
  if (!backlogged) cv_.notify_all();
}

void OutputFlow::drop_acknowledged(Session& s, std::uint64_t units) {
  s.unacked_done += units;
  while (!s.unacked.empty()) {
    const Piece& first = s.unacked.front();
    if (first.status) {
      // Output sent after it was acknowledged: it arrived.
      if (s.unacked_done == 0) break;
    } else {
      if (s.unacked_done < first.units) break;
      s.unacked_done -= first.units;
    }
    s.unacked.pop_front();
  }
  if (s.unacked.empty()) s.unacked_done = 0;
}

namespace {

// Drops the first `units` of `p`'s text, but never half a character: a script may acknowledge
// half of a surrogate pair, and then the character goes again whole.
void drop_front_units(OutputFlow::Piece& p, std::uint64_t units) {
  std::size_t bytes = 0;
  std::uint64_t dropped = 0;
  while (bytes < p.text.size()) {
    const auto c = static_cast<unsigned char>(p.text[bytes]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const std::uint64_t u = len == 4 ? 2 : 1;
    if (dropped + u > units) break;
    bytes += len;
    dropped += u;
  }
  p.text.erase(0, bytes);
  p.units -= dropped;
}

}  // namespace

OutputFlow::Outgoing OutputFlow::flush_locked(Session& s, ConnectionId current,
                                              std::optional<Piece> fresh) {
  Outgoing out;
  out.to = current;
  const bool keep = can_come_back(s.page);
  std::uint64_t position = s.sent;
  // Output joins the output before it into one event; statuses stay where they were.
  auto add = [&](Piece&& p) {
    if (!p.status) {
      if (p.text.empty()) return;
      s.owed += p.units;
      const std::uint64_t at = position;
      position += p.units;
      if (!out.pieces.empty() && !out.pieces.back().status) {
        out.pieces.back().text += p.text;
        out.pieces.back().units += p.units;
        return;
      }
      p.position = keep ? std::optional<std::uint64_t>(at) : std::nullopt;
    }
    out.pieces.push_back(std::move(p));
  };
  if (s.account != current) {
    // A new connection has an account of its own; what the old one was sent and never
    // acknowledged may not have reached the page, so it goes again, first.
    s.account = current;
    s.owed = 0;
    if (!s.unacked.empty() && !s.unacked.front().status) {
      drop_front_units(s.unacked.front(), s.unacked_done);
    }
    std::uint64_t again = 0;
    for (const Piece& p : s.unacked) again += p.units;
    position = s.sent - again;
    for (Piece& p : s.unacked) add(std::move(p));
    s.unacked.clear();
    s.unacked_done = 0;
  }
  for (Piece& p : s.waiting) add(std::move(p));
  s.waiting.clear();
  if (fresh) add(std::move(*fresh));
  s.sent = position;
  if (keep) s.unacked.insert(s.unacked.end(), out.pieces.begin(), out.pieces.end());
  return out;
}

void OutputFlow::claim(const std::string& sessionId, const std::string& page,
                       std::function<void()> close) {
  if (page.empty()) return;
  std::lock_guard lk(mu_);
  // A page is known from its first connection on; one that is not (it went away between the
  // call and now) is created absent, and its sessions wait as for any absent page.
  pages_.try_emplace(page);
  Session s;
  s.page = page;
  s.close = std::move(close);
  sessions_.insert_or_assign(sessionId, std::move(s));
}

void OutputFlow::forget(const std::string& sessionId) {
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return;
    const std::string page = it->second.page;
    if (!can_come_back(page) || !pages_.contains(page)) {
      sessions_.erase(it);
    } else if (!it->second.ended) {
      // Kept for what its page may still have to be sent: its last output, and the statuses
      // that follow its end. Only the newest ended sessions of a page are.
      it->second.ended = ++ends_;
      std::size_t ended = 0;
      auto oldest = sessions_.end();
      for (auto o = sessions_.begin(); o != sessions_.end(); ++o) {
        if (o->second.page != page || !o->second.ended) continue;
        ++ended;
        if (oldest == sessions_.end() || o->second.ended < oldest->second.ended) oldest = o;
      }
      if (ended > kKeptEnded) sessions_.erase(oldest);
    }
  }
  cv_.notify_all();
}

OutputFlow::Outgoing OutputFlow::send(const std::string& sessionId, std::string text) {
  const std::uint64_t units = utf16_units(text);
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) {
    Outgoing out;
    out.pieces.push_back(Piece{std::move(text), units, std::nullopt, std::nullopt});
    return out;
  }
  Session& s = it->second;
  auto page = pages_.find(s.page);
  if (page == pages_.end() || page->second.current == 0) {
    // The reader stops while the page is away: this is at most what was read before.
    if (!text.empty()) {
      if (!s.waiting.empty() && !s.waiting.back().status) {
        s.waiting.back().text += text;
        s.waiting.back().units += units;
      } else {
        s.waiting.push_back(Piece{std::move(text), units, std::nullopt, std::nullopt});
      }
    }
    return {kNoPage, {}};
  }
  std::optional<Piece> fresh;
  if (!text.empty()) fresh = Piece{std::move(text), units, std::nullopt, std::nullopt};
  return flush_locked(s, page->second.current, std::move(fresh));
}

OutputFlow::Outgoing OutputFlow::status(const std::string& sessionId, Json payload) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end() || !can_come_back(it->second.page)) {
    Outgoing out;
    out.pieces.push_back(Piece{{}, 0, std::nullopt, std::move(payload)});
    return out;
  }
  Session& s = it->second;
  payload["seq"] = ++s.statuses;
  Piece piece{{}, 0, std::nullopt, std::move(payload)};
  auto page = pages_.find(s.page);
  if (page == pages_.end() || page->second.current == 0) {
    s.waiting.push_back(piece);
    Outgoing out;
    out.pieces.push_back(std::move(piece));
    return out;
  }
  Outgoing out = flush_locked(s, page->second.current, std::move(piece));
  out.pieces.back().everywhere = true;
  return out;
}

std::vector<std::pair<std::string, OutputFlow::Outgoing>> OutputFlow::release_ended(
    ConnectionId c) {
  std::vector<std::pair<std::string, Outgoing>> out;
  std::lock_guard lk(mu_);
  auto conn = connections_.find(c);
  if (conn == connections_.end()) return out;
  auto page = pages_.find(conn->second);
  if (page == pages_.end() || page->second.current != c) return out;
  for (auto& [id, s] : sessions_) {
    if (!s.ended || s.page != conn->second) continue;
    if (s.account == c && s.waiting.empty()) continue;
    Outgoing o = flush_locked(s, c, std::nullopt);
    if (!o.pieces.empty()) out.emplace_back(id, std::move(o));
  }
  return out;
}

bool OutputFlow::has_room_locked(const std::string& sessionId) const {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return true;
  auto page = pages_.find(it->second.page);
  if (page == pages_.end() || page->second.current == 0) return false;
  const Session& s = it->second;
  const ConnectionId current = page->second.current;
  if (backlogged_.contains(current)) return false;
  // A new connection has an account of its own that starts from nothing.
  if (s.account != current) return true;
  if (s.owed >= bound_) return false;
  if (s.owed < share_) return true;
  // A page has a handful of sessions: adding up their debts is cheaper than keeping a total
  // that every charge, ack, takeover and end would have to keep right. A connection speaks for
  // one page only, so the account alone picks the page's sessions.
  std::uint64_t page_owes = 0;
  for (const auto& [id, other] : sessions_) {
    if (other.account == current && !other.ended) page_owes += other.owed;
  }
  return page_owes < page_bound_;
}

bool OutputFlow::wait_for_room(const std::string& sessionId, std::chrono::milliseconds max_wait) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, max_wait, [&] { return has_room_locked(sessionId); });
}

std::uint64_t OutputFlow::unacknowledged(const std::string& sessionId) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end() || it->second.ended) return 0;
  auto page = pages_.find(it->second.page);
  if (page == pages_.end() || it->second.account != page->second.current) return 0;
  return it->second.owed;
}

bool OutputFlow::may_release(const std::string& sessionId) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return false;
  const Session& s = it->second;
  auto page = pages_.find(s.page);
  if (page == pages_.end() || page->second.current == 0) return false;
  return !s.waiting.empty() || (s.account != page->second.current && !s.unacked.empty());
}

std::uint64_t OutputFlow::kept_units(const std::string& sessionId) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return 0;
  std::uint64_t n = 0;
  for (const Piece& p : it->second.waiting) n += p.units;
  for (const Piece& p : it->second.unacked) n += p.units;
  return n - it->second.unacked_done;
}

std::uint64_t OutputFlow::utf16_units(std::string_view s) {
  std::uint64_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;  // a lead byte starts one code point
    if (c >= 0xF0) ++n;           // four-byte sequences need a surrogate pair
  }
  return n;
}

}  // namespace quon
