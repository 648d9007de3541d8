// MainLoopQueue on GLib's main loop.
#include <glib.h>

#include "wire/main_loop.h"

namespace quon {

void MainLoopQueue::schedule_drain() {
  // g_idle_add is safe from any thread; the queue outlives the main loop's last iteration.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer self) -> gboolean {
        static_cast<MainLoopQueue*>(self)->drain();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

}  // namespace quon
