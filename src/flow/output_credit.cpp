/*
 * Pays acknowledged units off an account's debt.
 */
#include "flow/output_credit.h"

#include <algorithm>

namespace quon {

std::uint64_t OutputCredit::Account::pay(ConnectionId c, std::uint64_t units) {
  if (c != on_) return 0;
  // Without the cap, the unsigned owed_ would wrap.
  const std::uint64_t paid = std::min(units, owed_);
  owed_ -= paid;
  return paid;
}

}  // namespace quon
