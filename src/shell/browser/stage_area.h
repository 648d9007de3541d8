#pragma once
// Where browser mode stages dropped files: a folder of this launch's own under the data folder's
// "staging" folder, on disk (the runtime folder is a small tmpfs held in memory, and a drop may be
// larger than it). Owner-only (0700; on Windows an access list for the user alone), removed at
// exit; folders left behind by a launch that did not end cleanly are removed at the next start. A
// launch holds a lock on its own folder for as long as it runs (flock on POSIX, a lock file opened
// without sharing on Windows), so a second instance never removes the first one's.
//
// Paths are UTF-8 texts, as everywhere the page sees them.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/result.h"

namespace quon {

class StageArea {
 public:
  // Main thread, at start. Removes stale folders, then makes and locks this launch's folder.
  // `data_folder` is a path built from UTF-8 text (fs_path on Windows). `free_cap`: at most this
  // much of the disk counts as free (see free_cap_from).
  static Result<std::unique_ptr<StageArea>, std::string> open(
      const std::filesystem::path& data_folder,
      std::optional<std::uint64_t> free_cap = std::nullopt);
  ~StageArea();
  StageArea(const StageArea&) = delete;
  StageArea& operator=(const StageArea&) = delete;

  const std::string& root() const { return root_; }

  // What one upload on its way to disk holds of the staging space, from before its body is read
  // until its request ends: files staged side by side are each checked against what the others
  // will still write, not only against what the disk has free now. May outlive the area.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept
        : ledger_(std::move(other.ledger_)), bytes_(other.bytes_) {}
    Reservation& operator=(Reservation&& other) noexcept {
      if (this != &other) {
        release();
        ledger_ = std::move(other.ledger_);
        bytes_ = other.bytes_;
      }
      return *this;
    }
    ~Reservation() { release(); }

   private:
    void release() {
      if (ledger_) *ledger_ -= bytes_;
      ledger_.reset();
    }
    friend class StageArea;
    Reservation(std::shared_ptr<std::uint64_t> ledger, std::uint64_t bytes)
        : ledger_(std::move(ledger)), bytes_(bytes) {
      *ledger_ += bytes_;
    }
    std::shared_ptr<std::uint64_t> ledger_;
    std::uint64_t bytes_;
  };

  // Main thread. Holds `bytes` for an upload, or none when that would take the disk closer than
  // kReserveBytes to full, counting what the uploads in flight have reserved.
  std::optional<Reservation> reserve(std::uint64_t bytes) {
    if (bytes > max_file_bytes()) return std::nullopt;
    return Reservation(reserved_, bytes);
  }

  // The largest single file accepted now: the staging file system's free space less what the
  // uploads in flight hold and a reserve, so that drops never fill the user's disk, and never
  // above a fixed bound.
  std::uint64_t max_file_bytes() const { return largest_file(free_bytes(), *reserved_); }
  // That rule, for `free_bytes` free of which `reserved` is held already.
  static std::uint64_t largest_file(std::uint64_t free_bytes, std::uint64_t reserved) {
    if (free_bytes <= reserved || free_bytes - reserved <= kReserveBytes) return 0;
    const std::uint64_t room = free_bytes - reserved - kReserveBytes;
    return room < kMaxFileBytes ? room : kMaxFileBytes;
  }

  static constexpr std::uint64_t kReserveBytes = 1ull << 30;
  static constexpr std::uint64_t kMaxFileBytes = 64ull << 30;

  // A cap on the free space from a variable's text (QUON_STAGE_FREE_BYTES), a whole number of
  // bytes; none for anything else. Tests stand in a nearly full disk with it; it can only make
  // staging more careful, never let it take more than the disk has.
  static std::optional<std::uint64_t> free_cap_from(const char* text) {
    if (!text || !*text) return std::nullopt;
    std::uint64_t v = 0;
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, v);
    if (ec != std::errc() || p != end) return std::nullopt;
    return v;
  }

 private:
  // The platform's hold on the folder, kept until the folder is removed.
  struct Lock;
  StageArea(std::string root, std::unique_ptr<Lock> lock, std::optional<std::uint64_t> free_cap);
  // What the staging file system has free for us, within the cap.
  std::uint64_t free_bytes() const;
  std::string root_;
  std::unique_ptr<Lock> lock_;
  std::optional<std::uint64_t> free_cap_;
  // Bytes held by the reservations alive; they may outlive the area.
  std::shared_ptr<std::uint64_t> reserved_ = std::make_shared<std::uint64_t>(0);
};

// The staging folder for a data folder.
std::filesystem::path staging_parent(const std::filesystem::path& data_folder);

}  // namespace quon
