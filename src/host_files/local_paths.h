#pragma once
// Small rules about local path texts shared by the host file commands.
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace quon {

// `s` without white space (Unicode White_Space, which includes the ideographic space U+3000) at
// either end. `s` must be valid UTF-8.
std::string_view trim_white_space(std::string_view s);

// The last name part of a path: "proj" for "/home/u/proj" and "/home/u/proj/" and
// "/home/u/proj/."; none for "/", "", "." and paths ending in "..".
std::optional<std::string> last_name_part(std::string_view path);

// Creates `path` and any missing parents; an existing folder is fine. The failure is the system
// error's text.
Result<void, std::string> create_dir_all(const std::string& path);

// The download folder: "download" inside the data folder.
std::string download_folder_of(const std::string& data_folder);

// Where the key picker starts: the .ssh folder of the home folder the OpenSSH client uses (the
// password database's on POSIX, the profile folder on Windows).
std::string ssh_key_folder();

}  // namespace quon
