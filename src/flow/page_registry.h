#pragma once
// The pages and their connections, as the flow control sees them (see output_flow.h).
//
// A page is one load of the page, named by the id it gives; it keeps that id across reconnects of
// its connection, and a second connection of the same page takes over from the first. A page
// without a connection is away until it comes back or its grace runs out. A connection may also
// be marked backlogged: the shell holds more for its socket than it lets wait.
//
// Not thread-safe: OutputFlow keeps it under its lock.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace quon {

class PageRegistry {
 public:
  using ConnectionId = std::uint64_t;

  // A page without a connection, from the moment its last one closed.
  struct Absence {
    std::string page;
    std::uint64_t epoch = 0;
  };

  // A connection of `page`; an empty id makes the connection a page of its own that cannot come
  // back ('#' and the connection's number, a name no page gives itself).
  ConnectionId connect(const std::string& page);
  // The page a connection speaks for ("" for a connection that is gone).
  std::string page_of(ConnectionId c) const;
  // Whether the page is known: it has a connection, or its grace has not run out.
  bool known(const std::string& page) const { return pages_.contains(page); }
  // The page's connection at the moment; 0 when it has none or is not known.
  ConnectionId current(const std::string& page) const;
  // Makes the page known without a connection (a session given to a page that went away).
  void add_absent(const std::string& page) { pages_.try_emplace(page); }
  // The connection closed. When that leaves its page without one, the page's absence.
  std::optional<Absence> disconnect(ConnectionId c);
  // The absence's grace ran out: unless the page came back since, it is forgotten, and true.
  bool expire(const Absence& absence);

  void set_backlogged(ConnectionId c, bool backlogged);
  bool backlogged(ConnectionId c) const { return backlogged_.contains(c); }

  // Whether the page may have a connection again under its id, and so be sent output again.
  static bool can_come_back(const std::string& page) { return !page.empty() && page[0] != '#'; }

 private:
  struct Page {
    ConnectionId current = 0;  // 0: none at the moment
    std::uint64_t epoch = 0;   // counts the times the page lost its last connection
  };

  std::unordered_map<std::string, Page> pages_;
  std::unordered_map<ConnectionId, std::string> connections_;
  std::unordered_set<ConnectionId> backlogged_;
  ConnectionId next_connection_ = 1;
};

}  // namespace quon
