/*
 * Shows modal GTK file choosers and turns what the user picks into UTF-8 path strings. Each picker
 * builds a chooser with make(), sets the options its task needs, then blocks in run() until the
 * dialog closes; the single-path pickers share chosen() for that last part. Dismissing a dialog is
 * a normal result holding an empty optional, not an error. The parent window is looked up afresh
 * for every dialog, and smart pointers release the GTK objects and strings on each return path.
 */
#include "shell/desktop/dialogs_gtk.h"

#include <gtk/gtk.h>

#include "core/utf8.h"

namespace quon {
namespace {

struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using NativePtr = std::unique_ptr<GtkFileChooserNative, ObjectUnref>;

struct GFreeDeleter {
  void operator()(gchar* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;

// The list returned by GTK owns both its nodes and the strings in them, so g_slist_free alone
// would leak every name.
struct FilenameListFree {
  void operator()(GSList* l) const { g_slist_free_full(l, g_free); }
};
using FilenameList = std::unique_ptr<GSList, FilenameListFree>;

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(std::function<void*()> parent) : parent_(std::move(parent)) {}

  PickResult<std::vector<std::string>> pick_files(const std::string& start_dir) override {
    NativePtr d = make(GTK_FILE_CHOOSER_ACTION_OPEN);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d.get());
    gtk_file_chooser_set_select_multiple(chooser, TRUE);
    // A starting folder that does not exist is passed over by GTK; the dialog still opens.
    gtk_file_chooser_set_current_folder(chooser, start_dir.c_str());
    if (!run(d)) return std::optional<std::vector<std::string>>();
    std::vector<std::string> paths;
    FilenameList list(gtk_file_chooser_get_filenames(chooser));
    for (GSList* it = list.get(); it; it = it->next) {
      // GLib hands out names in the file system's encoding, which need not be UTF-8, so each is
      // converted before it leaves this class.
      paths.push_back(to_valid_utf8(static_cast<const char*>(it->data)));
    }
    return std::optional<std::vector<std::string>>(std::move(paths));
  }

  PickResult<std::string> pick_folder(const std::string& start_dir) override {
    NativePtr d = make(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d.get()), start_dir.c_str());
    return chosen(d);
  }

  PickResult<std::string> pick_save_path(const std::string& proposed_name,
                                         const FileFilter& filter) override {
    NativePtr d = make(GTK_FILE_CHOOSER_ACTION_SAVE);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(d.get());
    GtkFileFilter* f = gtk_file_filter_new();  // floating: the chooser takes it
    gtk_file_filter_set_name(f, filter.name.c_str());
    // Extensions come without their dot: "json" becomes the pattern "*.json".
    for (const auto& ext : filter.extensions) gtk_file_filter_add_pattern(f, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, f);
    gtk_file_chooser_set_current_name(chooser, proposed_name.c_str());
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    return chosen(d);
  }

  PickResult<std::string> pick_key_file(const std::string& start_dir) override {
    NativePtr d = make(GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d.get()), start_dir.c_str());
    return chosen(d);
  }

 private:
  // Both an empty function and a null result give a dialog without a parent. The window is only
  // borrowed, while the returned pointer owns the chooser.
  NativePtr make(GtkFileChooserAction action) const {
    void* parent = parent_ ? parent_() : nullptr;
    GtkWindow* window = parent ? GTK_WINDOW(parent) : nullptr;
    // No title of our own: the platform's default one names the action.
    NativePtr d(gtk_file_chooser_native_new(nullptr, window, action, nullptr, nullptr));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d.get()), TRUE);
    return d;
  }

  // Runs a nested main loop until the dialog closes.
  static bool run(const NativePtr& d) {
    // Any response but ACCEPT, such as Cancel or closing the dialog, counts as no choice. Other
    // main-loop callbacks can run before this returns.
    return gtk_native_dialog_run(GTK_NATIVE_DIALOG(d.get())) == GTK_RESPONSE_ACCEPT;
  }

  // Reads the name only after run() has accepted; the chooser must stay alive until then, hence
  // the owner is passed by reference.
  static PickResult<std::string> chosen(const NativePtr& d) {
    if (!run(d)) return std::optional<std::string>();
    GCharPtr name(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d.get())));
    // A choice that is not a local file (a network location through the portal) has no path.
    if (!name) return std::optional<std::string>();
    return std::optional<std::string>(to_valid_utf8(name.get()));
  }

  std::function<void*()> parent_;
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs(std::function<void*()> parent) {
  return std::make_shared<GtkDialogs>(std::move(parent));
}

}  // namespace quon
