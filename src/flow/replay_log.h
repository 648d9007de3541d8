#pragma once
// What one session's page may still have to be sent (see output_flow.h): output and statuses sent
// on a connection and not known to have arrived, which go again, first, on the page's next
// connection; and what the session produced while its page had no connection, which follows them.
// Each output piece that leaves says where it starts in the session's output (counted in units from
// its first output to the page), by which the page skips what it had received already.
//
// Only a page that can come back is sent anything again; for any other the log keeps just what
// waits while its page has no connection.
//
// Not thread-safe: OutputFlow keeps it under its lock.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace quon {

// One event that leaves for a page: a status event's payload, or else output (`text`, `units` of
// it) and, for pages that can come back, where it starts.
struct OutputPiece {
  std::string text;
  std::uint64_t units = 0;
  std::optional<std::uint64_t> position;
  std::optional<Json> status;
  // A status heard by every page as it happens (its page's copy is what is counted and kept).
  bool everywhere = false;
};

class ReplayLog {
 public:
  // `keeps`: the page can come back, so what is sent is kept until acknowledged.
  explicit ReplayLog(bool keeps) : keeps_(keeps) {}

  bool keeps() const { return keeps_; }
  // Output or a status produced while the page has no connection: it waits for the page. Output
  // joins the output just before it.
  void hold(OutputPiece piece);
  // The number of the session's next status (1 for its first).
  std::uint64_t number_status() { return ++statuses_; }
  // What goes out on the page's connection now, in order: when `again` (the connection is not
  // the one the log last sent on), what that one was sent and never acknowledged; then what
  // waited; then `fresh`. Output next to output joins into one piece; statuses stay where they
  // were. A log that keeps keeps all of it until it is acknowledged.
  std::vector<OutputPiece> flush(bool again, std::optional<OutputPiece> fresh);
  // The page acknowledged `units` more of the output sent on the connection the log last sent
  // on. A status counts as arrived once output sent after it is acknowledged.
  void acknowledged(std::uint64_t units);

  bool has_waiting() const { return !waiting_.empty(); }
  bool has_unacknowledged() const { return !unacked_.empty(); }
  // Nothing is left that the page may still have to be sent.
  bool empty() const { return waiting_.empty() && unacked_.empty(); }
  // The output units the log holds in all: unacknowledged, or waiting for the page.
  std::uint64_t kept_units() const;

 private:
  bool keeps_;
  // Units of output sent to the page so far: the position of the next piece.
  std::uint64_t sent_ = 0;
  std::uint64_t statuses_ = 0;
  // Sent and not known to have arrived, oldest first; the first `unacked_done_` units of the
  // first are acknowledged already.
  std::deque<OutputPiece> unacked_;
  std::uint64_t unacked_done_ = 0;
  // Produced while the page had no connection; follows what was sent.
  std::deque<OutputPiece> waiting_;
};

}  // namespace quon
