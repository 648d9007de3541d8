#pragma once
// Upload of one local file, and download of a remote tar.gz archive unpacked into a local folder.
// Both run on a worker thread and report progress events as they go.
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

// Unpacks a gzip-compressed tar archive into `target_dir`, streaming from the file. Nothing is
// written outside the folder: entries that climb out with ".." are skipped, absolute names land
// inside, links planted by the archive are never written through, device and FIFO entries are
// skipped, and set-user-ID, set-group-ID and sticky bits are dropped. Modification times are
// kept and existing files replaced.
AppResult<void> unpack_tar_gz(const std::string& archive_path, const std::string& target_dir);

}  // namespace quon
