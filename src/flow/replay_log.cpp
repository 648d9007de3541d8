#include "flow/replay_log.h"

#include <utility>

namespace quon {
namespace {

// Drops the first `units` of `p`'s text, but never half a character: a script may acknowledge
// half of a surrogate pair, and then the character goes again whole.
void drop_front_units(OutputPiece& p, std::uint64_t units) {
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

void ReplayLog::hold(OutputPiece piece) {
  if (!piece.status) {
    if (piece.text.empty()) return;
    if (!waiting_.empty() && !waiting_.back().status) {
      waiting_.back().text += piece.text;
      waiting_.back().units += piece.units;
      return;
    }
  }
  waiting_.push_back(std::move(piece));
}

std::vector<OutputPiece> ReplayLog::flush(bool again, std::optional<OutputPiece> fresh) {
  std::vector<OutputPiece> out;
  std::uint64_t position = sent_;
  auto add = [&](OutputPiece&& p) {
    if (!p.status) {
      if (p.text.empty()) return;
      const std::uint64_t at = position;
      position += p.units;
      if (!out.empty() && !out.back().status) {
        out.back().text += p.text;
        out.back().units += p.units;
        return;
      }
      p.position = keeps_ ? std::optional<std::uint64_t>(at) : std::nullopt;
    }
    out.push_back(std::move(p));
  };
  if (again) {
    // What the old connection was sent and never acknowledged may not have reached the page.
    if (!unacked_.empty() && !unacked_.front().status) {
      drop_front_units(unacked_.front(), unacked_done_);
    }
    std::uint64_t resent = 0;
    for (const OutputPiece& p : unacked_) resent += p.units;
    position = sent_ - resent;
    for (OutputPiece& p : unacked_) add(std::move(p));
    unacked_.clear();
    unacked_done_ = 0;
  }
  for (OutputPiece& p : waiting_) add(std::move(p));
  waiting_.clear();
  if (fresh) add(std::move(*fresh));
  sent_ = position;
  if (keeps_) unacked_.insert(unacked_.end(), out.begin(), out.end());
  return out;
}

void ReplayLog::acknowledged(std::uint64_t units) {
  unacked_done_ += units;
  while (!unacked_.empty()) {
    const OutputPiece& first = unacked_.front();
    if (first.status) {
      // Output sent after it was acknowledged: it arrived.
      if (unacked_done_ == 0) break;
    } else {
      if (unacked_done_ < first.units) break;
      unacked_done_ -= first.units;
    }
    unacked_.pop_front();
  }
  if (unacked_.empty()) unacked_done_ = 0;
}

std::uint64_t ReplayLog::kept_units() const {
  std::uint64_t n = 0;
  for (const OutputPiece& p : waiting_) n += p.units;
  for (const OutputPiece& p : unacked_) n += p.units;
  return n - unacked_done_;
}

}  // namespace quon
