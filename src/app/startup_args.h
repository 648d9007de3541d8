#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quon {

// The folder named on the command line (`args` without the program's own path), when it names
// an existing directory; `is_dir` is the check (injected for tests).
std::optional<std::string> startup_folder_from_args(
    const std::vector<std::string>& args, const std::function<bool(const std::string&)>& is_dir);

// The real check: exists and is a directory, links followed; unreadable counts as missing.
bool path_is_directory(const std::string& path);

}  // namespace quon
