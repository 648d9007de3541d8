#pragma once
// Native file dialogs of the desktop window (GtkFileChooserNative, which goes through the desktop
// portal where there is one). No GTK type appears here so that the app can include it freely.
#include <functional>
#include <memory>

#include "host_files/dialogs.h"

namespace quon {

// `parent` returns the window (a GtkWindow*) the dialogs are modal to, or null for none; it is
// asked at every dialog, so a window made after this call is still found. The dialogs must be
// used on the GTK main thread after GTK has been initialised.
std::shared_ptr<Dialogs> make_gtk_dialogs(std::function<void*()> parent);

}  // namespace quon
