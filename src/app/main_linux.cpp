// Quon SSH on Linux: the desktop window (GTK and WebKitGTK) on GLib's main loop, or browser mode
// when asked for with --serve or when no display can be opened.
#include <glib-unix.h>
#include <pthread.h>
#include <sys/prctl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/run.h"
#include "app/startup_args.h"
#include "shell/desktop/desktop_shell.h"
#include "shell/desktop/dialogs_gtk.h"

namespace {

// The process holds the store's key and passwords in the clear: a crash must leave no core dump
// of it, and other processes of the user may not read its memory (ptrace, /proc/PID/mem). Reset
// by exec, so the terminals' children are as they would be anywhere else.
void keep_memory_private() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::fprintf(stderr, "quon-ssh: cannot turn core dumps off; going on\n");
  }
}

// Terminal output crosses the backend in pieces of up to a few hundred KiB, allocated on a session
// thread and freed on the main loop. With glibc's defaults each such piece is a fresh mapping or
// is handed back to the kernel on free and faulted in again, which cost more than all the rest of
// the output's way through the backend (half of its throughput without a browser). Kept on the
// heap instead; what a heap may keep unused is bounded by the trim threshold.
void keep_output_buffers_on_the_heap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

// SIGTERM and SIGINT call `on_signal` on the main loop for as long as this lives.
class QuitOnSignals {
 public:
  QuitOnSignals(GSourceFunc on_signal, gpointer data)
      : sigterm_(g_unix_signal_add(SIGTERM, on_signal, data)),
        sigint_(g_unix_signal_add(SIGINT, on_signal, data)) {}
  ~QuitOnSignals() {
    g_source_remove(sigterm_);
    g_source_remove(sigint_);
  }
  QuitOnSignals(const QuitOnSignals&) = delete;
  QuitOnSignals& operator=(const QuitOnSignals&) = delete;

 private:
  guint sigterm_;
  guint sigint_;
};

class LinuxHost final : public quon::PlatformHost {
 public:
  bool is_directory(const std::string& path) override { return quon::path_is_directory(path); }

  // The application's context is built on a thread with an 8 MiB stack that start-up waits for.
  bool run_on_context_thread(const std::function<void()>& work) override {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u << 20);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* w) -> void* {
          (*static_cast<const std::function<void()>*>(w))();
          return nullptr;
        },
        const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    pthread_join(thread, nullptr);
    return true;
  }

  bool window_available() override { return quon::desktop_available(); }

  // Native dialogs modal to the window; in browser mode, pickers say that no dialog can be shown.
  std::shared_ptr<quon::Dialogs> make_dialogs(bool window) override {
    if (!window) return nullptr;
    return quon::make_gtk_dialogs(
        [this]() -> void* { return desktop_ ? desktop_->native_window() : nullptr; });
  }

  void open_window(const quon::ShellOptions& opts, quon::Bridge& bridge, quon::MainLoopQueue& queue,
                   const std::string& data_folder) override {
    quon::DesktopIdentity identity;
    identity.automation = opts.automation;
    desktop_ = quon::DesktopShell::create(identity, bridge, queue, data_folder);
  }

  void run_loop() override {
    if (desktop_) {
      QuitOnSignals signals(
          [](gpointer d) -> gboolean {
            static_cast<quon::DesktopShell*>(d)->quit();
            return G_SOURCE_CONTINUE;
          },
          desktop_.get());
      desktop_->run();
    } else {
      std::unique_ptr<GMainLoop, LoopUnref> loop(g_main_loop_new(nullptr, FALSE));
      QuitOnSignals signals(
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_CONTINUE;
          },
          loop.get());
      g_main_loop_run(loop.get());
    }
  }

  void close_window() override { desktop_.reset(); }

 private:
  struct LoopUnref {
    void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
  };
  std::unique_ptr<quon::DesktopShell> desktop_;
};

}  // namespace

int main(int argc, char** argv) {
  keep_memory_private();
  keep_output_buffers_on_the_heap();
  LinuxHost host;
  return quon::run(std::vector<std::string>(argv + 1, argv + argc), host);
}
