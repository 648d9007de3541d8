#include "flow/output_flow.h"

#include <utility>

namespace quon {

OutputFlow::ConnectionId OutputFlow::connect(const std::string& page) {
  ConnectionId c = 0;
  {
    std::lock_guard lk(mu_);
    // The page's sessions start new accounts here with their next output (see send).
    c = pages_.connect(page);
  }
  cv_.notify_all();
  return c;
}

std::string OutputFlow::page_of(ConnectionId c) const {
  std::lock_guard lk(mu_);
  return pages_.page_of(c);
}

bool OutputFlow::has_page(const std::string& page) const {
  std::lock_guard lk(mu_);
  return pages_.known(page);
}

bool OutputFlow::connected(const std::string& page) const {
  std::lock_guard lk(mu_);
  return pages_.current(page) != 0;
}

std::optional<OutputFlow::Absence> OutputFlow::disconnect(ConnectionId c) {
  std::optional<Absence> absent;
  {
    std::lock_guard lk(mu_);
    absent = pages_.disconnect(c);
    if (!absent) return absent;
  }
  cv_.notify_all();
  return absent;
}

std::vector<std::function<void()>> OutputFlow::expire(const Absence& absence) {
  std::vector<std::function<void()>> closes;
  std::lock_guard lk(mu_);
  if (!pages_.expire(absence)) return closes;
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
    if (it == sessions_.end() || it->second.account.on() != c) return;
    Session& s = it->second;
    s.log.acknowledged(s.account.pay(c, units));
    // An ended session whose page has everything has nothing left to do.
    if (s.ended && s.log.empty()) sessions_.erase(it);
  }
  cv_.notify_all();
}

void OutputFlow::set_backlogged(ConnectionId c, bool backlogged) {
  {
    std::lock_guard lk(mu_);
    pages_.set_backlogged(c, backlogged);
  }
  if (!backlogged) cv_.notify_all();
}

OutputFlow::Outgoing OutputFlow::flush_locked(Session& s, ConnectionId current,
                                              std::optional<Piece> fresh) {
  Outgoing out;
  out.to = current;
  // A new connection has an account of its own; what the old one was sent and never
  // acknowledged goes again, first, and is owed there like the rest.
  const bool again = s.account.move_to(current);
  out.pieces = s.log.flush(again, std::move(fresh));
  std::uint64_t units = 0;
  for (const Piece& p : out.pieces) units += p.units;
  s.account.charge(units);
  return out;
}

void OutputFlow::claim(const std::string& sessionId, const std::string& page,
                       std::function<void()> close) {
  if (page.empty()) return;
  std::lock_guard lk(mu_);
  // A page is known from its first connection on; one that is not (it went away between the
  // call and now) is created absent, and its sessions wait as for any absent page.
  pages_.add_absent(page);
  sessions_.insert_or_assign(
      sessionId, Session{page, std::move(close), {}, ReplayLog(PageRegistry::can_come_back(page))});
}

void OutputFlow::forget(const std::string& sessionId) {
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) return;
    const std::string page = it->second.page;
    if (!PageRegistry::can_come_back(page) || !pages_.known(page)) {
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
  const ConnectionId current = pages_.current(s.page);
  if (current == 0) {
    // The reader stops while the page is away: this is at most what was read before.
    s.log.hold(Piece{std::move(text), units, std::nullopt, std::nullopt});
    return {kNoPage, {}};
  }
  std::optional<Piece> fresh;
  if (!text.empty()) fresh = Piece{std::move(text), units, std::nullopt, std::nullopt};
  return flush_locked(s, current, std::move(fresh));
}

OutputFlow::Outgoing OutputFlow::status(const std::string& sessionId, Json payload) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end() || !it->second.log.keeps()) {
    Outgoing out;
    out.pieces.push_back(Piece{{}, 0, std::nullopt, std::move(payload)});
    return out;
  }
  Session& s = it->second;
  payload["seq"] = s.log.number_status();
  Piece piece{{}, 0, std::nullopt, std::move(payload)};
  const ConnectionId current = pages_.current(s.page);
  if (current == 0) {
    s.log.hold(piece);
    Outgoing out;
    out.pieces.push_back(std::move(piece));
    return out;
  }
  Outgoing out = flush_locked(s, current, std::move(piece));
  out.pieces.back().everywhere = true;
  return out;
}

std::vector<std::pair<std::string, OutputFlow::Outgoing>> OutputFlow::release_ended(
    ConnectionId c) {
  std::vector<std::pair<std::string, Outgoing>> out;
  std::lock_guard lk(mu_);
  const std::string page = pages_.page_of(c);
  if (page.empty() || pages_.current(page) != c) return out;
  for (auto& [id, s] : sessions_) {
    if (!s.ended || s.page != page) continue;
    if (s.account.on() == c && !s.log.has_waiting()) continue;
    Outgoing o = flush_locked(s, c, std::nullopt);
    if (!o.pieces.empty()) out.emplace_back(id, std::move(o));
  }
  return out;
}

bool OutputFlow::has_room_locked(const std::string& sessionId) const {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return true;
  const Session& s = it->second;
  const ConnectionId current = pages_.current(s.page);
  if (current == 0 || pages_.backlogged(current)) return false;
  return credit_.may_send(s.account, current, [&] {
    // A page has a handful of sessions: adding up their debts is cheaper than keeping a total
    // that every charge, ack, takeover and end would have to keep right. A connection speaks
    // for one page only, so the account alone picks the page's sessions.
    std::uint64_t page_owes = 0;
    for (const auto& [id, other] : sessions_) {
      if (other.account.on() == current && !other.ended) page_owes += other.account.owed();
    }
    return page_owes;
  });
}

bool OutputFlow::wait_for_room(const std::string& sessionId, std::chrono::milliseconds max_wait) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, max_wait, [&] { return has_room_locked(sessionId); });
}

bool OutputFlow::wait_for_room(const std::string& sessionId, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  {
    std::lock_guard lk(mu_);
    if (has_room_locked(sessionId)) return true;
  }
  // Taken without our lock held: when the stop was requested already, it runs here and now.
  std::stop_callback wake(stop, [this] {
    // Under the lock, so that a waiter that found no stop yet is asleep before it is woken.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  // Declared after `wake`, so released before it: its callback may be waiting for the lock.
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return stop.stop_requested() || has_room_locked(sessionId); });
  return !stop.stop_requested();
}

std::uint64_t OutputFlow::unacknowledged(const std::string& sessionId) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end() || it->second.ended) return 0;
  if (it->second.account.on() != pages_.current(it->second.page)) return 0;
  return it->second.account.owed();
}

bool OutputFlow::may_release(const std::string& sessionId) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return false;
  const Session& s = it->second;
  const ConnectionId current = pages_.current(s.page);
  if (current == 0) return false;
  return s.log.has_waiting() || (s.account.on() != current && s.log.has_unacknowledged());
}

std::uint64_t OutputFlow::kept_units(const std::string& sessionId) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  return it == sessions_.end() ? 0 : it->second.log.kept_units();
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
