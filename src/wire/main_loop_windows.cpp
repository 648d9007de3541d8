// MainLoopQueue on the Asio main loop.
#include <boost/asio/post.hpp>

#include "wire/asio_loop.h"
#include "wire/main_loop.h"

namespace quon {

boost::asio::io_context& main_io_context() {
  static auto* context = new boost::asio::io_context(1);
  return *context;
}

void MainLoopQueue::schedule_drain() {
  // Posting is safe from any thread; the queue outlives the main loop's last turn.
  boost::asio::post(main_io_context(), [this] { drain(); });
}

}  // namespace quon
