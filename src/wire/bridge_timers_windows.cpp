// The grace timers of page connections, on the Asio main loop.
#include <boost/asio/steady_timer.hpp>

#include <list>

#include "wire/asio_loop.h"
#include "wire/bridge.h"

namespace quon {

struct Bridge::GraceTimers {
  std::list<boost::asio::steady_timer> list;
  // Cancelled timers still call their handlers, later: they must find out that the bridge and
  // its flow account are gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  ~GraceTimers() {
    *alive = false;
    for (auto& t : list) t.cancel();
  }
};

Bridge::~Bridge() = default;

void Bridge::page_disconnected(ConnectionId c) {
  auto absence = flow_.disconnect(c);
  if (!absence) return;
  if (!timers_) timers_ = std::make_shared<GraceTimers>();
  auto& timer = timers_->list.emplace_back(main_io_context(), page_grace_);
  auto it = std::prev(timers_->list.end());
  timer.async_wait([bridge = this, absence = std::move(*absence), alive = timers_->alive,
                    timers = timers_.get(), it](const boost::system::error_code& ec) mutable {
    if (!*alive) return;
    // Done with, whether it fired or not: the list holds only those still to come.
    timers->list.erase(it);
    if (ec) return;
    // The page did not come back: nobody can see its terminals any more.
    bridge->expire(absence);
  });
}

}  // namespace quon
