/*
 * Joins output chunks into one batch, whose due time is set when its first chunk arrives.
 */
#include "terminal/output_batch.h"

#include <utility>

namespace quon {

void OutputBatch::add(std::string chunk, time_point now) {
  if (text_.empty()) {
    const bool quiet = !last_emit_ || now - *last_emit_ >= p_.quiet;
    due_ = quiet ? now : now + p_.gather;
    text_ = std::move(chunk);
  } else {
    text_ += chunk;
  }
  // A full batch is due at once.
  if (text_.size() >= p_.cap) due_ = now;
}

std::string OutputBatch::take(time_point now) {
  last_emit_ = now;
  return std::exchange(text_, {});
}

}  // namespace quon
