#pragma once
#include <string>
#include <string_view>

#include "core/result.h"

namespace quon {

// Writes `content` to the file at `path` (used exactly as given), creating it or replacing what
// it held. An existing file is replaced only once the new content is completely on disk, so a
// write that fails half way leaves the old backup as it was. The failure is the system error's
// text.
Result<void, std::string> save_backup_file(const std::string& path, std::string_view content);

}  // namespace quon
