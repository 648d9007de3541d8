#pragma once
// Local files named by the UTF-8 path texts the page and the command line use. On POSIX these are
// the plain system calls; Windows names files in UTF-16 and would read a narrow path in the
// ANSI code page, and opens descriptors in text mode unless told otherwise.
//
// Any thread.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "events/app_error.h"

namespace quon {

// A UTF-8 path text as a file system path, and a path back as UTF-8 text.
std::filesystem::path fs_path(std::string_view utf8);
std::string path_text(const std::filesystem::path& p);

// open(2) on a UTF-8 path with O_* flags: the descriptor is never inherited by a child and reads
// and writes bytes unchanged. `mode` is the POSIX mode for a created file; -1 and errno on failure.
int open_local_file(const std::string& utf8, int flags, int mode = 0);

// fopen on a UTF-8 path; `mode` as fopen takes it (give "b": Windows translates line ends
// otherwise). Null and errno on failure.
std::FILE* open_local_stream(const std::string& utf8, const char* mode);

// unlink(2) on a UTF-8 path; a missing file is not an error worth reporting by the callers.
void remove_local_file(const std::string& utf8) noexcept;

// mkdir(2) on a UTF-8 path with a POSIX mode (Windows: the folder's inherited access list);
// 0 or -1 and errno.
int make_local_dir(const std::string& utf8, int mode);

struct LocalFileStatus {
  bool regular = false;
  bool directory = false;
  std::uint64_t size = 0;
};
// stat(2) on a UTF-8 path, following links.
AppResult<LocalFileStatus> stat_local_file(const std::string& utf8);

// Creates a new folder readable by the current user alone inside `parent`, named `prefix` and a
// few random characters.
AppResult<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& parent,
                                                       std::string_view prefix);

}  // namespace quon
