#pragma once
// The one door from other threads to the main loop (GLib's default context, which GTK, WebKit
// and libsoup all run on). Everything that touches GTK, WebKit or libsoup happens on that thread.
//
// Frames for the page (events and late command answers) go through one FIFO, so the page sees
// them in the order they were produced: a worker's progress events always arrive before its
// answer. Event frames that sit next to each other in the queue are handed to the shell as one
// batch, which lets the desktop shell deliver many events with a single script evaluation.
//
// What waits here is bounded by what produces it: terminal output by each page's flow-control
// account (output for a page that is away is never queued), the rest by the commands that run.
// Once the shell stops taking frames (the loop ended), event frames are dropped at the door.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace quon {

// One event frame and the page connection it is for (0: every page). A binary frame is terminal
// output in the bridge's binary form (see Bridge::output_frame); only browser mode makes them.
struct PageFrame {
  std::string text;
  std::uint64_t to = 0;
  bool binary = false;
};

class MainLoopQueue {
 public:
  using DeliverEvents = std::function<void(std::vector<PageFrame>& frames)>;

  // Main thread: where batches of event frames go; null when the shell is gone, after which
  // event frames are dropped instead of kept.
  void set_event_delivery(DeliverEvents deliver);

  // Any thread.
  void post_event_frame(std::string frame, std::uint64_t to = 0, bool binary = false);
  void post(std::function<void()> task);

  // Main thread: runs everything queued so far (used by the idle callback, and by tests).
  void drain();

  std::size_t queued() const;

  ~MainLoopQueue();

 private:
  using Item = std::variant<PageFrame, std::function<void()>>;
  void push(Item item);
  // Any thread: the platform's main loop runs drain() once, soon.
  void schedule_drain();

  mutable std::mutex mu_;
  std::deque<Item> items_;
  bool scheduled_ = false;
  bool closed_ = false;
  DeliverEvents deliver_;
};

}  // namespace quon
