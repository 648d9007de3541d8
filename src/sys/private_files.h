#pragma once
// Owner-only files and folders for the store's secrets, and writes that never leave a file
// half-written: a crash or a full disk during a save leaves either the old content or the new.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "events/app_error.h"

namespace quon::store {

// Creates `dir` (and any missing parents) with the last folder owner-only (0700); an existing
// folder is narrowed to 0700 when it is wider. Fails when `dir` is not a folder.
AppResult<void> ensure_private_dir(const std::filesystem::path& dir);

// Replaces `path` with `content`: a temporary file in the same folder, written, flushed to disk and
// renamed over `path`, so that readers see the old file or the new one and never a part. The file
// is owner-only (0600). On failure `path` is untouched and the temporary file is gone.
AppResult<void> write_private_file(const std::filesystem::path& path, std::string_view content);

// The whole content of `path`, or nullopt when it does not exist.
AppResult<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

// Narrows an existing file to 0600. Best effort: a file we may read but not change (someone
// else's) is still usable, so a failure here is not an error.
void narrow_to_owner(const std::filesystem::path& path);

}  // namespace quon::store
