#include "flow/page_registry.h"

#include <utility>

namespace quon {

PageRegistry::ConnectionId PageRegistry::connect(const std::string& page) {
  const ConnectionId c = next_connection_++;
  // '#' is never part of a page's own id, so a connection's private page cannot be claimed.
  std::string name = page;
  if (name.empty()) name.append("#").append(std::to_string(c));
  connections_[c] = name;
  pages_[name].current = c;
  return c;
}

std::string PageRegistry::page_of(ConnectionId c) const {
  auto it = connections_.find(c);
  return it == connections_.end() ? std::string() : it->second;
}

PageRegistry::ConnectionId PageRegistry::current(const std::string& page) const {
  auto it = pages_.find(page);
  return it == pages_.end() ? 0 : it->second.current;
}

std::optional<PageRegistry::Absence> PageRegistry::disconnect(ConnectionId c) {
  auto it = connections_.find(c);
  if (it == connections_.end()) return std::nullopt;
  const std::string name = std::move(it->second);
  connections_.erase(it);
  backlogged_.erase(c);
  auto page = pages_.find(name);
  // A connection that a newer one of its page replaced leaves the page as it is.
  if (page == pages_.end() || page->second.current != c) return std::nullopt;
  page->second.current = 0;
  return Absence{name, ++page->second.epoch};
}

bool PageRegistry::expire(const Absence& absence) {
  auto page = pages_.find(absence.page);
  if (page == pages_.end() || page->second.current != 0 || page->second.epoch != absence.epoch) {
    return false;
  }
  pages_.erase(page);
  return true;
}

void PageRegistry::set_backlogged(ConnectionId c, bool backlogged) {
  if (!backlogged) {
    backlogged_.erase(c);
  } else if (connections_.contains(c)) {
    backlogged_.insert(c);
  }
}

}  // namespace quon
