#pragma once
// Native file dialogs on Windows: the common item dialogs (IFileOpenDialog, IFileSaveDialog). No
// Windows type appears here so that the app can include it freely.
#include <functional>
#include <memory>

#include "host_files/dialogs.h"

namespace quon {

// `parent` returns the window (an HWND) the dialogs are modal to, or null for none; it is asked
// at every dialog. Each picker shows its dialog on the calling thread, in a COM apartment of its
// own, and returns when it has been closed. The pickers are shown off the main loop (from a
// worker), so the page and the terminals are served while a dialog is open.
std::shared_ptr<Dialogs> make_windows_dialogs(std::function<void*()> parent);

}  // namespace quon
