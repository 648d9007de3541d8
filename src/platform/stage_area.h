#pragma once
// Where browser mode stages dropped files: a folder of this launch's own under the data folder's
// "staging" folder, on disk (the runtime folder is a small tmpfs held in memory, and a drop may be
// larger than it). Owner-only (0700; on Windows an access list for the user alone), removed at
// exit; folders left behind by a launch that did not end cleanly are removed at the next start. A
// launch holds a lock on its own folder for as long as it runs (flock on POSIX, a lock file opened
// without sharing on Windows), so a second instance never removes the first one's.
//
// Paths are UTF-8 texts, as everywhere the page sees them.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "events/result.h"

namespace quon {

class StageArea {
 public:
  // Main thread, at start. Removes stale folders, then makes and locks this launch's folder.
  // `data_folder` is a path built from UTF-8 text (fs_path on Windows).
  static Result<std::unique_ptr<StageArea>, std::string> open(
      const std::filesystem::path& data_folder);
  ~StageArea();
  StageArea(const StageArea&) = delete;
  StageArea& operator=(const StageArea&) = delete;

  const std::string& root() const { return root_; }

  // The largest single file accepted now: the staging file system's free space less a reserve,
  // so a drop never fills the user's disk, and never above a fixed bound.
  std::uint64_t max_file_bytes() const;

  static constexpr std::uint64_t kReserveBytes = 1ull << 30;
  static constexpr std::uint64_t kMaxFileBytes = 64ull << 30;

 private:
  // The platform's hold on the folder, kept until the folder is removed.
  struct Lock;
  StageArea(std::string root, std::unique_ptr<Lock> lock);
  std::string root_;
  std::unique_ptr<Lock> lock_;
};

// The staging folder for a data folder.
std::filesystem::path staging_parent(const std::filesystem::path& data_folder);

}  // namespace quon
