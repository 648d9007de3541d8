#pragma once
// Remote directory listing for the download browser, and creation of missing directory levels
// (also the first step of every upload).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "sftp/sftp_pool.h"

namespace quon {

struct RemoteDirEntry {
  std::string name;
  std::string entryType;  // "dir", "file" or "other"
  std::optional<std::uint64_t> sizeBytes;
  std::optional<std::int64_t> mtimeUnixSecs;
  std::optional<std::uint32_t> modeBits;
  bool isDir = false;
  bool isFile = false;
};

Json to_json(const RemoteDirEntry& e);

// What the server reported for one name; a field it left out is empty.
struct RemoteAttrs {
  std::optional<std::uint64_t> size;
  std::optional<std::uint64_t> mtime;
  std::optional<std::uint32_t> permissions;
};

// Rows as the page shows them: "." and ".." and names that are not UTF-8 left out; directories,
// then files, then the rest, each group by name byte for byte.
std::vector<RemoteDirEntry> build_listing(std::vector<std::pair<std::string, RemoteAttrs>> raw);

// Unicode white space trimmed at both ends.
std::string trim_white_space(std::string_view text);

// Control characters removed, white space trimmed, "." for nothing left.
std::string normalize_remote_path(std::string_view path);

// The levels create_remote_dirs checks, from the root down, for a normalised path.
std::vector<std::string> remote_dir_levels(const std::string& normalized);

// Lists `remote_dir` as given (a relative path is the server's: from the account's home). When
// `resolved` is given it receives the directory's absolute path as the server resolves it
// (SFTP realpath), the only form of the path that may be typed into a shell standing elsewhere.
AppResult<std::vector<RemoteDirEntry>> list_remote_dir(EventSink& events, SftpPool& pool,
                                                       const ConnectionInfo& info,
                                                       const std::string& remote_dir,
                                                       std::string* resolved = nullptr);

AppResult<void> create_remote_dirs(SftpPool& pool, EventSink& events, const ConnectionInfo& info,
                                   const std::string& remote_dir);

}  // namespace quon
