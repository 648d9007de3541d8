#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/file_handles.h"
#include "sftp/sftp_handle.h"
#include "sftp/transfers.h"
#include "sys/local_files.h"

namespace quon {
namespace {

constexpr int kDownloadAttempts = 3;
// Progress is reported in 64 KiB steps.
constexpr std::size_t kChunk = 64 * 1024;
// libssh2 keeps read requests in flight for about four times the buffer of one read call, so a
// 64 KiB buffer would cap a link with 20 ms of round trip near 12 MB/s; a large buffer per call
// keeps the link busy.
constexpr std::size_t kBlock = 32 * kChunk;
constexpr const char* kScope = "ssh.download";

AppResult<void> write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return fail(AppError::os(errno));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// The name the page gives the archives it packs beside a source; only such a file is removed
// from the server when it cannot be unpacked (any other is left as it was found).
bool packed_for_download(const std::string& remote_path) {
  const std::string name = remote_path.substr(remote_path.rfind('/') + 1);
  return name.starts_with(".quon-download-") && name.ends_with(".tar.gz");
}

}  // namespace

std::string local_archive_path(const std::string& local_dir, const std::string& transfer_id) {
  // The id comes from the page; a separator or a lone ".." in it must not move the file.
  std::string id = transfer_id;
  for (char& c : id)
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  return path_text(fs_path(local_dir) / fs_path(".quon-download-" + id + ".tar.gz"));
}

AppResult<std::string> download_archive(EventSink& events, SftpPool& pool,
                                        const ConnectionInfo& info, const DownloadRequest& req) {
  if (req.sourceName && !valid_top_name(*req.sourceName))
    return fail(AppError::ssh("invalid source name: " + *req.sourceName));
  std::error_code ec;
  std::filesystem::create_directories(fs_path(req.localDir), ec);
  if (ec) return fail(AppError::os(ec.value()));

  const std::string archive = local_archive_path(req.localDir, req.transferId);
  std::uint64_t total = 0;
  std::uint64_t received = 0;
  auto report = [&](const char* status, const std::string& local_path, std::uint64_t got,
                    std::uint64_t of, std::optional<std::string> message) {
    std::string line = std::string(status) + " " + req.remotePath + " " + std::to_string(got) +
                       "/" + std::to_string(of);
    if (message) line += " (" + *message + ")";
    events.download_progress(DownloadProgressEvent{req.sessionId, req.transferId, req.remotePath,
                                                   local_path, got, of, status, message});
    emitDebug(events, kScope, std::move(line), req.sessionId, info.serverId);
  };
  auto record = [&](std::string message) {
    emitDebug(events, kScope, std::move(message), req.sessionId, info.serverId);
  };
  const std::string where = "user=" + info.username + " host=" + info.host + ":" +
                            std::to_string(info.port) + " remote=" + req.remotePath;
  auto forget_archive = [&] { remove_local_file(archive); };

  report("starting", archive, 0, 0, "准备下载...");

  std::optional<AppError> last;
  SftpSessionRef cleanup;
  const auto path_len = static_cast<unsigned>(req.remotePath.size());
  for (int attempt = 1; attempt <= kDownloadAttempts && !cleanup; ++attempt) {
    if (req.cancel.cancelled()) break;
    const std::string n = std::to_string(attempt);
    auto acquired = acquire_sftp_session(events, pool, info, "download", attempt > 1);
    if (!acquired) {
      last = std::move(acquired.error());
      if (connect_failure_is_final(*last)) break;
      continue;
    }
    record("sftp stage attempt=" + n + " reused=" + (acquired->reused ? "true" : "false") + " " +
           where);
    SftpSessionRef conn = std::move(acquired->session);
    auto sftp = conn->sftp("download_sftp");
    if (!sftp) {
      last = std::move(sftp.error());
      continue;
    }
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    int rc =
        libssh2_sftp_stat_ex(*sftp, req.remotePath.data(), path_len, LIBSSH2_SFTP_STAT, &attrs);
    if (rc != 0) {
      Libssh2Error err = conn->sftp_error(rc);
      record("download_stat FAILED attempt=" + n + " " + where +
             " err=" + render_libssh2_error(err));
      last = classify_ssh_error("download_stat", err);
      continue;
    }
    total = (attrs.flags & LIBSSH2_SFTP_ATTR_SIZE) ? attrs.filesize : 0;

    SftpHandle remote(libssh2_sftp_open_ex(*sftp, req.remotePath.data(), path_len, LIBSSH2_FXF_READ,
                                           0, LIBSSH2_SFTP_OPENFILE));
    if (!remote) {
      AppError err = classify_ssh_error(
          "download_open", conn->sftp_error(libssh2_session_last_errno(conn->ssh().raw())));
      record("download_open FAILED attempt=" + n + " " + where + " err=" + err.display());
      last = std::move(err);
      continue;
    }
    UniqueFd local(open_local_file(archive, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (!local) return fail(AppError::os(errno));

    std::vector<char> buf(kBlock);  // zero-filled, once per attempt
    received = 0;
    std::uint64_t reported = 0;
    std::optional<AppError> read_failure;
    for (;;) {
      if (req.cancel.cancelled()) {
        // Neither archive is wanted any more: the one here is partial, the one there was
        // packed for this download alone.
        remote.reset();
        local.reset();
        forget_archive();
        (void)libssh2_sftp_unlink_ex(*sftp, req.remotePath.data(), path_len);
        return fail(transfer_cancelled());
      }
      ssize_t got = libssh2_sftp_read(remote.get(), buf.data(), buf.size());
      if (got < 0) {
        read_failure = AppError::io(render_libssh2_error(conn->sftp_error(static_cast<int>(got))));
        break;
      }
      if (got == 0) break;
      if (auto wrote = write_all(local.get(), buf.data(), static_cast<std::size_t>(got)); !wrote) {
        local.reset();
        forget_archive();
        return fail(std::move(wrote.error()));
      }
      received += static_cast<std::uint64_t>(got);
      while (reported + kChunk <= received) {
        reported += kChunk;
        report("progress", archive, reported, total, std::nullopt);
      }
    }
    if (!read_failure && reported < received)
      report("progress", archive, received, total, std::nullopt);
    if (read_failure) {
      record("download_read FAILED attempt=" + n + " " + where + " err=" + read_failure->display());
      forget_archive();
      last = std::move(read_failure);
      continue;
    }
    // The remote file is closed while its channel surely lives, before the session is parked.
    remote.reset();
    cache_sftp_session(pool, events, info, std::move(conn));
    auto again = acquire_sftp_session(events, pool, info, "download_cleanup", false);
    if (!again) {
      last = std::move(again.error());
      continue;
    }
    cleanup = std::move(again->session);
    last.reset();
  }
  if (!cleanup) {
    forget_archive();
    if (req.cancel.cancelled()) {
      // Cancelled between two attempts: the remote archive was packed for this download alone,
      // and the page leaves it to us once data has moved.
      remove_unfinished(events, pool, info, req.remotePath, kScope);
      return fail(transfer_cancelled());
    }
    if (last) return fail(std::move(*last));
    return fail(AppError::ssh("download failed"));
  }

  report("extracting", archive, received, total, "正在解压到目标目录...");
  auto unpacked =
      unpack_tar_gz(archive, req.localDir, req.sourceName,
                    {.events = &events, .sessionId = req.sessionId, .serverId = info.serverId});
  // A refused or broken archive is removed on both sides too: it was packed for this download
  // alone, nothing of it reached the folder, and a second try packs afresh. Left beside the
  // source, it would hold a copy of what it packed that nobody ever removes.
  forget_archive();
  if (unpacked || packed_for_download(req.remotePath)) {
    if (auto sftp = cleanup->sftp("download_cleanup"))
      (void)libssh2_sftp_unlink_ex(*sftp, req.remotePath.data(), path_len);
  }
  cache_sftp_session(pool, events, info, std::move(cleanup));
  if (!unpacked) return fail(std::move(unpacked.error()));
  report("completed", req.localDir, total, total, "下载完成");
  return req.localDir;
}

}  // namespace quon
