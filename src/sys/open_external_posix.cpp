/*
 * Launches the default handler through GIO for addresses that external_address() allows; launch
 * errors are freed and dropped.
 */
#include <gio/gio.h>

#include "sys/open_external.h"

namespace quon {

void open_externally(const std::string& uri) {
  if (!external_address(uri)) return;
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err) && err) g_error_free(err);
}

}  // namespace quon
