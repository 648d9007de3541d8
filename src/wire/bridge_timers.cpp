// The grace timers of page connections, on the GLib main loop.
#include <glib.h>

#include <algorithm>
#include <vector>

#include "wire/bridge.h"

namespace quon {

struct Bridge::GraceTimers {
  std::vector<GSource*> list;
  ~GraceTimers() {
    for (GSource* t : list) {
      g_source_destroy(t);
      g_source_unref(t);
    }
  }
};

Bridge::~Bridge() = default;

void Bridge::page_disconnected(ConnectionId c) {
  auto absence = flow_.disconnect(c);
  if (!absence) return;
  struct Expiry {
    Bridge* bridge;
    OutputFlow::Absence absence;
  };
  if (!timers_) timers_ = std::make_shared<GraceTimers>();
  auto& timers = timers_->list;
  // Timers that fired are done with; the list holds only those still to come.
  timers.erase(std::remove_if(timers.begin(), timers.end(),
                              [](GSource* t) {
                                if (!g_source_is_destroyed(t)) return false;
                                g_source_unref(t);
                                return true;
                              }),
               timers.end());
  GSource* timer = g_timeout_source_new(static_cast<guint>(page_grace_.count()));
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* e = static_cast<Expiry*>(data);
        // The page did not come back: nobody can see its terminals any more.
        e->bridge->expire(e->absence);
        return G_SOURCE_REMOVE;
      },
      new Expiry{this, std::move(*absence)},
      [](gpointer data) { delete static_cast<Expiry*>(data); });
  g_source_attach(timer, nullptr);
  timers.push_back(timer);
}

}  // namespace quon
