#include "events/output_flow.h"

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

std::optional<OutputFlow::Absence> OutputFlow::disconnect(ConnectionId c) {
  std::optional<Absence> absent;
  {
    std::lock_guard lk(mu_);
    auto it = connections_.find(c);
    if (it == connections_.end()) return std::nullopt;
    const std::string name = std::move(it->second);
    connections_.erase(it);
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
  for (auto& [id, s] : sessions_) {
    if (s.page == absence.page && s.close) closes.push_back(s.close);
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
  }
  cv_.notify_all();
}

void OutputFlow::drop_acknowledged(Session& s, std::uint64_t units) {
  s.unacked_done += units;
  while (!s.unacked.empty() && s.unacked_done >= s.unacked.front().units) {
    s.unacked_done -= s.unacked.front().units;
    s.unacked.pop_front();
  }
  if (s.unacked.empty()) s.unacked_done = 0;
}

OutputFlow::Kept OutputFlow::take_unacknowledged(Session& s, std::uint64_t& position) {
  Kept again;
  if (s.unacked.empty()) return again;
  // A script may acknowledge half of a surrogate pair; the character goes again whole.
  Kept& first = s.unacked.front();
  std::size_t bytes = 0;
  std::uint64_t units = 0;
  while (bytes < first.text.size()) {
    const auto c = static_cast<unsigned char>(first.text[bytes]);
    const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const std::uint64_t u = len == 4 ? 2 : 1;
    if (units + u > s.unacked_done) break;
    bytes += len;
    units += u;
  }
  first.text.erase(0, bytes);
  first.units -= units;
  again = std::move(first);
  s.unacked.pop_front();
  for (Kept& k : s.unacked) {
    again.text += k.text;
    again.units += k.units;
  }
  s.unacked.clear();
  s.unacked_done = 0;
  position = s.sent - again.units;
  return again;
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
    sessions_.erase(sessionId);
  }
  cv_.notify_all();
}

OutputFlow::Outgoing OutputFlow::send(const std::string& sessionId, std::string text) {
  const std::uint64_t units = utf16_units(text);
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return {kEveryPage, std::move(text), std::nullopt};
  Session& s = it->second;
  auto page = pages_.find(s.page);
  if (page == pages_.end() || page->second.current == 0) {
    // The reader stops while the page is away: this is at most what was read before.
    s.waiting.text += text;
    s.waiting.units += units;
    return {kNoPage, {}, std::nullopt};
  }
  Outgoing out;
  out.to = page->second.current;
  std::uint64_t position = s.sent;
  Kept whole;
  if (s.account != out.to) {
    // A new connection has an account of its own; what the old one was sent and never
    // acknowledged may not have reached the page, so it goes again, first.
    s.account = out.to;
    s.owed = 0;
    whole = take_unacknowledged(s, position);
  }
  if (!s.waiting.text.empty()) {
    whole.text += s.waiting.text;
    whole.units += s.waiting.units;
    s.sent += s.waiting.units;
    s.waiting = {};
  }
  if (whole.text.empty()) {
    whole.text = std::move(text);
  } else {
    whole.text += text;
  }
  whole.units += units;
  s.sent += units;
  if (whole.text.empty()) return out;
  s.owed += whole.units;
  if (can_come_back(s.page)) {
    out.position = position;
    s.unacked.push_back(whole);
  }
  out.text = std::move(whole.text);
  return out;
}

bool OutputFlow::has_room_locked(const std::string& sessionId) const {
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return true;
  auto page = pages_.find(it->second.page);
  if (page == pages_.end() || page->second.current == 0) return false;
  const Session& s = it->second;
  const ConnectionId current = page->second.current;
  // A new connection has an account of its own that starts from nothing.
  if (s.account != current) return true;
  if (s.owed >= bound_) return false;
  if (s.owed < share_) return true;
  // A page has a handful of sessions: adding up their debts is cheaper than keeping a total
  // that every charge, ack, takeover and end would have to keep right. A connection speaks for
  // one page only, so the account alone picks the page's sessions.
  std::uint64_t page_owes = 0;
  for (const auto& [id, other] : sessions_) {
    if (other.account == current) page_owes += other.owed;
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
  if (it == sessions_.end()) return 0;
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
  return !s.waiting.text.empty() || (s.account != page->second.current && !s.unacked.empty());
}

std::uint64_t OutputFlow::kept_units(const std::string& sessionId) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return 0;
  std::uint64_t n = it->second.waiting.units;
  for (const Kept& k : it->second.unacked) n += k.units;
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
