#include "host_files/local_paths.h"

#include <cstdint>

#include "events/app_error.h"

namespace quon {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

std::uint32_t decode(std::string_view s, std::size_t at, std::size_t len) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[at + i]); };
  switch (len) {
    case 2:
      return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3:
      return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    case 4:
      return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
             (b(3) & 0x3Fu);
    default:
      return b(0);
  }
}

#ifdef _WIN32
// Windows takes either separator.
constexpr std::string_view kSeparators = "/\\";
#else
constexpr std::string_view kSeparators = "/";
#endif

bool is_separator(char c) {
  return kSeparators.find(c) != std::string_view::npos;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = sequence_length(static_cast<unsigned char>(s[begin]));
    if (begin + len > s.size() || !is_white_space(decode(s, begin, len))) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last character.
    std::size_t lead = end - 1;
    while (lead > begin && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    const std::size_t len = end - lead;
    if (len != sequence_length(static_cast<unsigned char>(s[lead])) ||
        !is_white_space(decode(s, lead, len))) {
      break;
    }
    end = lead;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::string> last_name_part(std::string_view path) {
  // Trailing separators and "." parts name the same folder, so they are passed over; ".." does
  // not name anything by itself.
  for (;;) {
    while (!path.empty() && is_separator(path.back())) path.remove_suffix(1);
    if (path == ".") return std::nullopt;  // a lone "." names the current folder, unnamed
    if (path.size() >= 2 && path.back() == '.' && is_separator(path[path.size() - 2])) {
      path.remove_suffix(1);
      continue;
    }
    break;
  }
  const auto slash = path.find_last_of(kSeparators);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
#ifdef _WIN32
  // No name holds a colon: "C:" is a drive, named by no folder of its own.
  if (name.find(':') != std::string_view::npos) return std::nullopt;
#endif
  return std::string(name);
}

std::string download_folder_of(const std::string& data_folder) {
  if (data_folder.empty()) return "download";
  if (data_folder.back() == '/') return data_folder + "download";
  return data_folder + "/download";
}

}  // namespace quon
