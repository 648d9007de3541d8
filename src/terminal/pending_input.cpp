#include "terminal/pending_input.h"

namespace quon {

void PendingInput::type(std::string_view bytes) {
  pending_.append(bytes);
  flush();
}

void PendingInput::flush() {
  while (!pending_.empty()) {
    auto n = writer_.write_some(pending_);
    // A terminal that cannot be written (its child is gone) loses the input, as a closed console
    // would; the session's end is decided elsewhere.
    if (!n.ok()) {
      pending_.clear();
      return;
    }
    if (*n == 0) return;
    pending_.erase(0, *n);
  }
}

}  // namespace quon
