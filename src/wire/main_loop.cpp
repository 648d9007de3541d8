// The queue between other threads and the main loop; each platform's loop runs drain() when
// asked (main_loop_glib.cpp, main_loop_windows.cpp).
#include "wire/main_loop.h"

namespace quon {

void MainLoopQueue::set_event_delivery(DeliverEvents deliver) {
  std::lock_guard lk(mu_);
  closed_ = !deliver;
  deliver_ = std::move(deliver);
}

void MainLoopQueue::post_event_frame(std::string frame, std::uint64_t to, bool binary) {
  push(PageFrame{std::move(frame), to, binary});
}

void MainLoopQueue::post(std::function<void()> task) {
  push(std::move(task));
}

void MainLoopQueue::push(Item item) {
  bool schedule = false;
  {
    std::lock_guard lk(mu_);
    // Nobody will ever take it: the loop has ended and the shell is gone.
    if (closed_ && std::holds_alternative<PageFrame>(item)) return;
    items_.push_back(std::move(item));
    if (!scheduled_) scheduled_ = schedule = true;
  }
  if (schedule) schedule_drain();
}

void MainLoopQueue::drain() {
  std::deque<Item> items;
  DeliverEvents deliver;
  {
    std::lock_guard lk(mu_);
    items.swap(items_);
    scheduled_ = false;
    deliver = deliver_;
  }
  std::vector<PageFrame> batch;
  auto flush = [&] {
    if (!batch.empty() && deliver) deliver(batch);
    batch.clear();
  };
  for (auto& item : items) {
    if (auto* frame = std::get_if<PageFrame>(&item)) {
      batch.push_back(std::move(*frame));
    } else {
      flush();
      std::get<std::function<void()>>(item)();
    }
  }
  flush();
}

std::size_t MainLoopQueue::queued() const {
  std::lock_guard lk(mu_);
  return items_.size();
}

MainLoopQueue::~MainLoopQueue() = default;

}  // namespace quon
