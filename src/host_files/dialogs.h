#pragma once
// The native dialogs the host file commands open, behind an interface free of toolkit types so
// that the commands can be driven by an answer file or run where no dialog can be shown.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace quon {

// One file-type filter of a save dialog: its name and the extensions it admits ("bak", no dot).
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

// A picker's answer: the chosen value, nullopt when the user cancelled, or a failure text for the
// page (only when the dialog could not be shown at all).
template <class T>
using PickResult = Result<std::optional<T>, std::string>;

// The text pickers fail with where no dialog can be shown.
extern const char* const kNoDialogText;

// Every call returns when the dialog has been closed. Calls are made on the UI thread, unless the
// implementation says its dialogs are shown off the main loop.
class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // True for dialogs that run their own modal loop on whichever thread shows them (Windows): the
  // pickers are then called from a worker, and the main loop keeps serving the page and the
  // terminals while a dialog is open. GTK's dialogs belong to the UI thread and nest its loop.
  virtual bool shown_off_the_main_loop() const { return false; }

  // Several existing files, no filter; starts in `start_dir`. Paths in the order the dialog
  // reports them.
  virtual PickResult<std::vector<std::string>> pick_files(const std::string& start_dir) = 0;

  // One folder; starts in `start_dir`.
  virtual PickResult<std::string> pick_folder(const std::string& start_dir) = 0;

  // Where to save a file: one filter, the proposed name, the system's default starting folder.
  // The file is neither created nor checked.
  virtual PickResult<std::string> pick_save_path(const std::string& proposed_name,
                                                 const FileFilter& filter) = 0;

  // One existing file, a private key, starting in `start_dir` (the user's ~/.ssh). A form of the
  // dialogs that cannot show one says so.
  virtual PickResult<std::string> pick_key_file(const std::string& start_dir) {
    (void)start_dir;
    return fail(std::string(kNoDialogText));
  }
};

// Answers taken from a JSON file instead of a person (the --dialog-answers option), for browser
// mode and the end-to-end tests. See automation_dialogs.cpp for the file's format.
std::shared_ptr<Dialogs> make_automation_dialogs(std::string answers_file);

// For a process that has neither a display nor an answer file: every picker fails with a text
// saying that no dialog can be shown.
std::shared_ptr<Dialogs> make_unavailable_dialogs();

}  // namespace quon
