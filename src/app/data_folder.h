#pragma once
#include <functional>
#include <optional>
#include <string>

namespace quon {

inline constexpr const char* kDataFolderName = "vesk-ssh";

// Where the OS keeps per-user, non-roaming application data: $XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share; none when no home folder can be found. On Windows the
// LocalAppData known folder, else %LOCALAPPDATA% when it is an absolute path.
std::optional<std::string> local_app_data_dir(
    const std::function<const char*(const char*)>& getenv_fn);

// The data folder: "vesk-ssh" inside the local application data folder, else inside the current
// working directory, else "./vesk-ssh".
std::string data_folder(const std::optional<std::string>& app_data,
                        const std::optional<std::string>& cwd);

std::string data_folder_from_environment();

}  // namespace quon
