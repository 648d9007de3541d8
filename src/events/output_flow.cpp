#include "events/output_flow.h"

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
    // Output already sent to an earlier connection of the page is written off with it.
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
    // Acks from another connection than the one charged are for output written off already.
    if (it == sessions_.end() || it->second.account != c) return;
    it->second.owed = units >= it->second.owed ? 0 : it->second.owed - units;
  }
  cv_.notify_all();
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

OutputFlow::ConnectionId OutputFlow::charge(const std::string& sessionId, std::uint64_t units) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return kEveryPage;
  auto page = pages_.find(it->second.page);
  if (page == pages_.end() || page->second.current == 0) return kNoPage;
  Session& s = it->second;
  if (s.account != page->second.current) {
    s.account = page->second.current;
    s.owed = 0;
  }
  s.owed += units;
  return s.account;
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

void OutputFlow::hold(const std::string& sessionId, std::string_view text, std::uint64_t units) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  // A session that ended has nobody to keep it for.
  if (it == sessions_.end()) return;
  it->second.held.text.append(text);
  it->second.held.units += units;
}

OutputFlow::Held OutputFlow::take_held(const std::string& sessionId) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end()) return {};
  return std::exchange(it->second.held, {});
}

bool OutputFlow::may_release(const std::string& sessionId) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  if (it == sessions_.end() || it->second.held.text.empty()) return false;
  auto page = pages_.find(it->second.page);
  return page != pages_.end() && page->second.current != 0;
}

std::uint64_t OutputFlow::held_units(const std::string& sessionId) const {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(sessionId);
  return it == sessions_.end() ? 0 : it->second.held.units;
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
