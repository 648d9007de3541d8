#pragma once
// What walking a dropped folder needs of the local file system, by UTF-8 path text: the POSIX
// calls, or on Windows their UTF-16 forms (a narrow path there would be read in the ANSI code
// page, which cannot hold most Chinese names).
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace quon {

// The separator put between a folder and a name found in it.
#ifdef _WIN32
inline constexpr char kLocalSeparator = '\\';
#else
inline constexpr char kLocalSeparator = '/';
#endif

struct LocalNode {
  bool directory = false;
  // The same for every path that reaches the same folder, links followed (device and inode, or
  // volume and file index).
  std::array<std::uint64_t, 2> id{};
};

// What `path` names, links followed. The failure is the system error's text.
Result<LocalNode, std::string> look_at_local(const std::string& path);

// The names in `folder`, without "." and "..", in no particular order. The failure is the system
// error's text.
Result<std::vector<std::string>, std::string> local_names_in(const std::string& folder);

}  // namespace quon
