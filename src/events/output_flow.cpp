#include "events/output_flow.h"

namespace quon {

void OutputFlow::sent(const std::string& sessionId, std::uint64_t units) {
  std::lock_guard lk(mu_);
  if (!attached_) return;
  pending_[sessionId] += units;
}

void OutputFlow::ack(const std::string& sessionId, std::uint64_t units) {
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(sessionId);
    if (it == pending_.end()) return;
    // Acks for output sent before a reset may exceed what is counted now.
    it->second = units >= it->second ? 0 : it->second - units;
  }
  cv_.notify_all();
}

bool OutputFlow::has_room_locked(const std::string& sessionId) const {
  if (!attached_) return true;
  auto it = pending_.find(sessionId);
  return it == pending_.end() || it->second < bound_;
}

bool OutputFlow::wait_for_room(const std::string& sessionId, std::chrono::milliseconds max_wait) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, max_wait, [&] { return has_room_locked(sessionId); });
}

void OutputFlow::forget(const std::string& sessionId) {
  {
    std::lock_guard lk(mu_);
    pending_.erase(sessionId);
  }
  cv_.notify_all();
}

void OutputFlow::page_attached() {
  {
    std::lock_guard lk(mu_);
    attached_ = true;
    pending_.clear();
  }
  cv_.notify_all();
}

void OutputFlow::page_detached() {
  {
    std::lock_guard lk(mu_);
    attached_ = false;
    pending_.clear();
  }
  cv_.notify_all();
}

std::uint64_t OutputFlow::unacknowledged(const std::string& sessionId) const {
  std::lock_guard lk(mu_);
  auto it = pending_.find(sessionId);
  return it == pending_.end() ? 0 : it->second;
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
