#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "sys/open_external.h"
#include "sys/win_text.h"

namespace quon {

void open_externally(const std::string& uri) {
  if (!external_address(uri)) return;
  // The address is the "file" of the open verb, with no parameters and no working folder: the
  // shell looks up the scheme's registered handler and passes the address to it as a whole.
  ::ShellExecuteW(nullptr, L"open", platform::to_wide(uri).c_str(), nullptr, nullptr,
                  SW_SHOWNORMAL);
}

}  // namespace quon
