/*
 * Picks the start-up folder out of the arguments the shell options left over, and holds the file
 * system check for directories. One pass remembers the last option value and the first bare
 * argument, and only the winner of the two is checked.
 */
#include "app/startup_args.h"

#include <sys/stat.h>

#include "core/utf8.h"

namespace quon {
namespace {
std::string ascii_lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
}  // namespace

std::optional<std::string> startup_folder_from_args(
    const std::vector<std::string>& raw_args,
    const std::function<bool(const std::string&)>& is_dir) {
  std::optional<std::string> option_value;
  std::optional<std::string> positional;
  for (std::size_t i = 0; i < raw_args.size(); ++i) {
    const std::string arg = to_valid_utf8(raw_args[i]);
    const std::string lower = ascii_lower(arg);
    if (lower == "--open-local-dir" || lower == "--cwd") {
      if (i + 1 < raw_args.size()) option_value = to_valid_utf8(raw_args[++i]);
    } else if (lower.rfind("--open-local-dir=", 0) == 0) {
      // Cut from `arg`, not from `lower`, so the folder keeps its upper-case letters; 17 and 6 are
      // the prefix lengths.
      option_value = arg.substr(17);
    } else if (lower.rfind("--cwd=", 0) == 0) {
      option_value = arg.substr(6);
    } else if (!arg.empty() && arg[0] == '-') {
      // other options belong to the shell (--serve, --port ...)
    } else if (!positional) {
      positional = arg;
    }
  }
  // An option value that is no directory gives none; the bare argument is not tried in its place.
  std::optional<std::string> candidate = option_value ? option_value : positional;
  if (!candidate || !is_dir(*candidate)) return std::nullopt;
  return candidate;
}

bool path_is_directory(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace quon
