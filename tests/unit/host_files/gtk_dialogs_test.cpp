// The desktop's native dialogs opened for real on an X server and answered the way a person would
// (through the chooser window GTK shows), to see that each picker starts where it should and
// hands back what was chosen.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "shell/desktop/dialogs_gtk.h"
#include "unit/host_files/temp_dir.h"

// GTK, fontconfig and the X libraries keep caches for the life of the process on purpose.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}

namespace quon {
namespace {

using test::TempDir;

// A private X server for this test program, when none is given. It listens on no TCP port.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The server goes with this program even when a test aborts it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::dup2(fds[1], 3);  // without O_CLOEXEC: the server's one inherited descriptor
      const char* argv[] = {"Xvfb",    "-displayfd", "3",           "-nolisten", "tcp",
                            "-screen", "0",          "1024x768x24", nullptr};
      ::execvp("Xvfb", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    // The server writes its display number once it accepts clients.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 15000) == 1) {
      char c;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~XServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

class GtkDialogs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new TempDir();
    // Keep GTK's recent-files list and settings away from the real home folder, take the plain
    // GTK chooser rather than a desktop portal, and stay off the session bus.
    for (const char* var : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(var, home_->path().c_str(), 1);
    }
    ::setenv("GTK_USE_PORTAL", "0", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    const char* d = std::getenv("DISPLAY");
    if (!d || !*d) {
      server_ = new XServer();
      if (!server_->display().empty()) ::setenv("DISPLAY", server_->display().c_str(), 1);
    }
    ready_ = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete home_;
    server_ = nullptr;
    home_ = nullptr;
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "GTK cannot open a display here (no DISPLAY and no Xvfb)";
  }

  // Answers the next chooser that appears: `inspect` looks at it once it is shown, then it is
  // asked to close with `response` until it does. Bounded: a dialog that never closes aborts.
  struct Driver {
    std::function<void(GtkFileChooserDialog*)> inspect;
    int response;
    // Done again until it reports the choice made: a choice made while a folder is still loading
    // is lost. The response follows.
    std::function<bool(GtkFileChooserDialog*)> choose = nullptr;
    int ticks = 0;
    bool inspected = false;
    bool chosen = false;
  };

  static GtkWidget* visible_chooser() {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* it = all; it; it = it->next) {
      auto* w = GTK_WIDGET(it->data);
      if (GTK_IS_FILE_CHOOSER_DIALOG(w) && gtk_widget_get_visible(w)) found = w;
    }
    g_list_free(all);
    return found;
  }

  static gboolean tick(gpointer data) {
    auto* d = static_cast<Driver*>(data);
    if (++d->ticks > 600) {
      ADD_FAILURE() << "the dialog did not close";
      std::abort();
    }
    GtkWidget* w = visible_chooser();
    if (!w) return G_SOURCE_CONTINUE;
    if (!d->inspected) {
      // The chooser loads its starting folder after it is shown; look once it has (or give up
      // waiting after a second, and let the checks say what is wrong).
      if (folder_of(GTK_FILE_CHOOSER_DIALOG(w)).empty() && d->ticks < 40) {
        return G_SOURCE_CONTINUE;
      }
      d->inspected = true;
      if (d->inspect) d->inspect(GTK_FILE_CHOOSER_DIALOG(w));
      return G_SOURCE_CONTINUE;
    }
    // The chooser may hold an accept back while it loads a folder; ask again now and then.
    if (d->choose && !d->chosen) {
      d->chosen = d->choose(GTK_FILE_CHOOSER_DIALOG(w));
      return G_SOURCE_CONTINUE;
    }
    if (d->ticks % 10 == 0) gtk_dialog_response(GTK_DIALOG(w), d->response);
    return G_SOURCE_CONTINUE;
  }

  template <class F>
  auto answered(Driver driver, F&& open) {
    GSource* src = g_timeout_source_new(25);
    g_source_set_callback(src, &tick, &driver, nullptr);
    g_source_attach(src, nullptr);
    auto result = open();
    g_source_destroy(src);
    g_source_unref(src);
    EXPECT_TRUE(driver.inspected) << "no chooser was shown";
    return result;
  }

  // The chooser takes the typed location over the list's selection unless the list has the
  // focus, as it has after a person clicks in it.
  static void focus_file_list(GtkWidget* w) {
    if (GTK_IS_TREE_VIEW(w) && gtk_widget_get_visible(w)) {
      gtk_widget_grab_focus(w);
      return;
    }
    if (GTK_IS_CONTAINER(w)) {
      gtk_container_forall(
          GTK_CONTAINER(w), [](GtkWidget* child, gpointer) { focus_file_list(child); }, nullptr);
    }
  }

  static std::string folder_of(GtkFileChooserDialog* w) {
    gchar* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w));
    std::string out = f ? f : "";
    g_free(f);
    return out;
  }

  static inline TempDir* home_ = nullptr;
  static inline XServer* server_ = nullptr;
  static inline bool ready_ = false;
  TempDir t_;
};

TEST_F(GtkDialogs, TheFilesPickerIsModalStartsInTheFolderAndReturnsEveryChosenFile) {
  const std::string a = t_.file("up/a.txt");
  const std::string b = t_.file("up/b.txt");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  auto dialogs = make_gtk_dialogs([window] { return static_cast<void*>(window); });

  auto r = answered({[&](GtkFileChooserDialog* w) {
                       EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(w)), GTK_WINDOW(window));
                       EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(w)));
                       EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w)),
                                 GTK_FILE_CHOOSER_ACTION_OPEN);
                       EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(w)));
                       EXPECT_EQ(folder_of(w), t_ / "up");
                     },
                     GTK_RESPONSE_ACCEPT,
                     [&](GtkFileChooserDialog* w) {
                       // Selecting one file moves the list's cursor, which drops the rest of the
                       // selection; choose both as a person would, with "select all" in a folder
                       // holding just the two.
                       auto* chooser = GTK_FILE_CHOOSER(w);
                       focus_file_list(GTK_WIDGET(w));
                       gtk_file_chooser_select_all(chooser);
                       GSList* now = gtk_file_chooser_get_filenames(chooser);
                       const bool both = g_slist_length(now) == 2;
                       g_slist_free_full(now, g_free);
                       return both;
                     }},
                    [&] { return dialogs->pick_files(t_ / "up"); });
  gtk_widget_destroy(window);

  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value()) << "reported as cancelled";
  auto got = **r;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{a, b}));
}

TEST_F(GtkDialogs, TheFolderPickerReturnsTheFolderItStartedIn) {
  const std::string start = t_.dir("download");
  auto dialogs = make_gtk_dialogs(nullptr);
  auto r = answered({[&](GtkFileChooserDialog* w) {
                       EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w)),
                                 GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
                       EXPECT_EQ(folder_of(w), start);
                     },
                     GTK_RESPONSE_ACCEPT},
                    [&] { return dialogs->pick_folder(start); });
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value()) << "reported as cancelled";
  EXPECT_EQ(**r, start);
}

TEST_F(GtkDialogs, TheSavePickerProposesTheNameWithTheBackupFilter) {
  auto dialogs = make_gtk_dialogs([] { return nullptr; });
  auto r = answered(
      {[&](GtkFileChooserDialog* w) {
         auto* chooser = GTK_FILE_CHOOSER(w);
         EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
         gchar* name = gtk_file_chooser_get_current_name(chooser);
         EXPECT_STREQ(name, "quon-ssh-backup.bak");
         g_free(name);
         GSList* filters = gtk_file_chooser_list_filters(chooser);
         ASSERT_EQ(g_slist_length(filters), 1u);
         EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Quon SSH 备份");
         g_slist_free(filters);
         gtk_file_chooser_set_current_folder(chooser, t_.path().c_str());
       },
       GTK_RESPONSE_ACCEPT},
      [&] {
        return dialogs->pick_save_path("quon-ssh-backup.bak", {"Quon SSH 备份", {"bak"}});
      });
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value()) << "reported as cancelled";
  EXPECT_EQ(**r, t_ / "quon-ssh-backup.bak");
}

TEST_F(GtkDialogs, EveryPickerReportsCancelAsNoChoice) {
  auto dialogs = make_gtk_dialogs(nullptr);
  const std::string start = t_.dir("start");
  const std::function<bool()> pickers[] = {
      [&] { return !dialogs->pick_files(start)->has_value(); },
      [&] { return !dialogs->pick_folder(start)->has_value(); },
      [&] {
        return !dialogs->pick_save_path("x.bak", {"Quon SSH 备份", {"bak"}})->has_value();
      },
  };
  for (const auto& pick : pickers) {
    EXPECT_TRUE(answered({nullptr, GTK_RESPONSE_CANCEL}, pick));
  }
}

}  // namespace
}  // namespace quon
