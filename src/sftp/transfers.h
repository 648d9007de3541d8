#pragma once
// Upload of one local file, and download of a remote tar.gz archive unpacked into a local folder.
// Both run on a worker thread and report progress events as they go.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/cancel.h"
#include "sftp/sftp_pool.h"

namespace quon {

struct UploadRequest {
  std::string sessionId;
  std::string transferId;
  std::string localPath;
  std::string remoteDir;
  std::optional<std::string> remoteName;
  // Looked at before each chunk: a cancelled upload removes its remote file and fails.
  CancelToken cancel{};
};

// The remote file's path for a normalised directory and a file name.
std::string remote_upload_path(const std::string& normalized_dir, const std::string& name);

// Returns the remote path written.
AppResult<std::string> upload_file(EventSink& events, SftpPool& pool, const ConnectionInfo& info,
                                   const UploadRequest& req);

struct DownloadRequest {
  std::string sessionId;
  std::string transferId;
  std::string remotePath;
  std::string localDir;
  // The one top-level name every entry of the archive must lie under: the source's own name,
  // which the page knows and the packing command stores. Absent: any entry inside localDir.
  std::optional<std::string> sourceName = std::nullopt;
  // Looked at before each chunk: a cancelled download removes the local and the remote archive
  // and fails.
  CancelToken cancel{};
};

// The failure of a transfer stopped through its CancelToken.
inline AppError transfer_cancelled() {
  return AppError::ssh("transfer cancelled");
}

// ".quon-download-{transferId}.tar.gz" in localDir; a transfer id cannot steer it elsewhere.
std::string local_archive_path(const std::string& local_dir, const std::string& transfer_id);

// Returns the local folder unpacked into.
AppResult<std::string> download_archive(EventSink& events, SftpPool& pool,
                                        const ConnectionInfo& info, const DownloadRequest& req);

// A name that can be the one top-level entry of an archive: one path part, not "." or "..".
bool valid_top_name(const std::string& name);

struct UnpackOptions {
  // Where skipped symbolic links are told, as debug records of the scope "sftp.unpack"; none:
  // nowhere.
  EventSink* events = nullptr;
  OptText sessionId = std::nullopt;
  OptText serverId = std::nullopt;
  // The free space of the target folder's file system when unpacking starts; absent: asked of
  // the file system.
  std::optional<std::uint64_t> free_bytes = std::nullopt;
};

// The unpacked bytes an archive may write when `free_bytes` are free: all of them but a reserve of
// 5%, at most 1 GiB, so that the disk is never filled to the last byte.
std::uint64_t unpack_budget(std::uint64_t free_bytes);

// Unpacks a gzip-compressed tar archive into `target_dir`, streaming from the file. Nothing is
// written outside the folder: entries that climb out with ".." are skipped, absolute names land
// inside, links planted by the archive are never written through, device and FIFO entries are
// skipped, modes are masked with the umask and set-user-ID, set-group-ID and sticky bits
// dropped. Modification times are kept and existing files replaced; folders that exist already
// keep the files the archive does not carry.
//
// A symbolic link is kept only if its target is relative and stays inside the unpacked tree (the
// `top_name` entry, or `target_dir` without one); others are skipped and told to `opts.events`.
// An archive that would write more than unpack_budget() of the free space fails, and what it
// had written is removed.
//
// With `top_name`, every entry must lie under that name; any other entry (one with "..", too)
// fails the whole unpacking. The archive is unpacked into a private staging folder inside
// `target_dir` and moved into place only when all of it was read, so a refused or broken
// archive leaves the folder as it was.
AppResult<void> unpack_tar_gz(const std::string& archive_path, const std::string& target_dir,
                              const std::optional<std::string>& top_name = std::nullopt,
                              const UnpackOptions& opts = {});

}  // namespace quon
