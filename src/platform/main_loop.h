#pragma once
// The one door from other threads to the main loop (GLib's default context, which GTK, WebKit
// and libsoup all run on). Everything that touches GTK, WebKit or libsoup happens on that thread.
//
// Frames for the page (events and late command answers) go through one FIFO, so the page sees
// them in the order they were produced: a worker's progress events always arrive before its
// answer. Event frames that sit next to each other in the queue are handed to the shell as one
// batch, which lets the desktop shell deliver many events with a single script evaluation.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

namespace quon {

class MainLoopQueue {
 public:
  using DeliverEvents = std::function<void(std::vector<std::string>& frames)>;

  // Main thread, before anything is posted: where batches of event frames go.
  void set_event_delivery(DeliverEvents deliver);

  // Any thread.
  void post_event_frame(std::string frame);
  void post(std::function<void()> task);

  // Main thread: runs everything queued so far (used by the idle callback, and by tests).
  void drain();

  ~MainLoopQueue();

 private:
  using Item = std::variant<std::string, std::function<void()>>;
  void push(Item item);

  std::mutex mu_;
  std::deque<Item> items_;
  bool scheduled_ = false;
  DeliverEvents deliver_;
  unsigned source_id_ = 0;
};

}  // namespace quon
