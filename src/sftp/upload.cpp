#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/file_handles.h"
#include "core/utf8.h"
#include "sftp/remote_dirs.h"
#include "sftp/sftp_handle.h"
#include "sftp/transfers.h"
#include "sys/local_files.h"

namespace quon {
namespace {

constexpr int kUploadAttempts = 2;
// Progress is reported in 64 KiB steps.
constexpr std::size_t kChunk = 64 * 1024;
// libssh2 keeps in flight what one write call hands it and returns as soon as the first part is
// acknowledged. Each call therefore offers the unacknowledged data plus whatever has been read
// since, up to kInFlight: the pipeline stays full instead of draining at the end of every block
// (one idle round trip per block on a link with latency). More than about the server's channel
// window per call measured slower with libssh2 1.10.
constexpr std::size_t kInFlight = 32 * kChunk;
// The data between the first unacknowledged byte and the last read byte stays where it is (the
// library expects the same bytes at the same place again); only once all of it is acknowledged
// does reading start over at the top of the buffer.
constexpr std::size_t kBuffer = 8 * kInFlight;
constexpr const char* kScope = "ssh.upload";

}  // namespace

std::string remote_upload_path(const std::string& dir, const std::string& name) {
  if (dir == ".") return "./" + name;
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

AppResult<std::string> upload_file(EventSink& events, SftpPool& pool, const ConnectionInfo& info,
                                   const UploadRequest& req) {
  const std::string dir = normalize_remote_path(req.remoteDir);

  std::string name = req.remoteName ? trim_white_space(*req.remoteName) : std::string();
  if (name.empty()) {
    name = path_text(fs_path(req.localPath).filename());
    if (name.empty() || to_valid_utf8(name) != name)
      return fail(AppError::ssh("invalid local file name"));
  }

  auto st = stat_local_file(req.localPath);
  if (!st) return fail(std::move(st.error()));
  if (!st->regular) return fail(AppError::ssh("仅支持上传文件，暂不支持文件夹"));
  const std::uint64_t total = st->size;

  QUON_TRY(create_remote_dirs(pool, events, info, dir));

  const std::string remote_path = remote_upload_path(dir, name);
  auto report = [&](const char* status, std::uint64_t sent) {
    events.upload_progress(UploadProgressEvent{req.sessionId, req.transferId, name, req.localPath,
                                               remote_path, sent, total, status, std::nullopt});
    emitDebug(
        events, kScope,
        std::string(status) + " " + name + " " + std::to_string(sent) + "/" + std::to_string(total),
        req.sessionId, info.serverId);
  };
  report("starting", 0);

  UniqueFd local(open_local_file(req.localPath, O_RDONLY));
  if (!local) return fail(AppError::os(errno));

  std::optional<AppError> last;
  SftpSessionRef done;
  // Set while a file this upload created stands at remote_path. Every way out short of success
  // removes it: a part of a file must stay neither under the name the page would move nor in
  // /tmp, where nobody would remove it.
  bool ours = false;
  auto give_up = [&](AppError e) -> AppResult<std::string> {
    if (ours) remove_unfinished(events, pool, info, remote_path, kScope);
    return fail(std::move(e));
  };
  for (int attempt = 1; attempt <= kUploadAttempts && !done; ++attempt) {
    if (req.cancel.cancelled()) return give_up(transfer_cancelled());
    if (attempt > 1 && ::lseek(local.get(), 0, SEEK_SET) != 0) return give_up(AppError::os(errno));
    auto acquired = acquire_sftp_session(events, pool, info, "upload", attempt > 1);
    if (!acquired) {
      last = std::move(acquired.error());
      if (connect_failure_is_final(*last)) break;
      continue;
    }
    SftpSessionRef conn = std::move(acquired->session);
    auto sftp = conn->sftp("upload_sftp");
    if (!sftp) {
      last = std::move(sftp.error());
      continue;
    }
    const auto path_len = static_cast<unsigned>(remote_path.size());
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    const bool existed =
        libssh2_sftp_stat_ex(*sftp, remote_path.data(), path_len, LIBSSH2_SFTP_STAT, &attrs) == 0;
    // Created afresh and owner-only: the page's files wait in the shared /tmp until they are
    // moved, and an exclusive create never writes into a file (or through a link) someone else
    // put there first. An existing file is replaced by removing it below.
    auto create = [&] {
      return SftpHandle(libssh2_sftp_open_ex(
          *sftp, remote_path.data(), path_len,
          LIBSSH2_FXF_WRITE | LIBSSH2_FXF_CREAT | LIBSSH2_FXF_EXCL, 0600, LIBSSH2_SFTP_OPENFILE));
    };
    auto open_error = [&] {
      return conn->sftp_error(libssh2_session_last_errno(conn->ssh().raw()));
    };
    SftpHandle remote = create();
    if (!remote && existed) {
      emitDebug(events, kScope, "overwrite denied for " + remote_path + ", trying unlink fallback",
                req.sessionId, info.serverId);
      int rc = libssh2_sftp_unlink_ex(*sftp, remote_path.data(), path_len);
      if (rc != 0)
        return fail(
            AppError::coded("UPLOAD_OVERWRITE_DENIED",
                            "远端已存在同名文件，当前 SFTP 不允许直接覆盖，且删除旧文件失败：" +
                                render_libssh2_error(conn->sftp_error(rc))));
      remote = create();
    }
    if (!remote) {
      last = classify_ssh_error("upload_create", open_error());
      continue;
    }
    ours = true;

    std::vector<char> buf(kBuffer);  // zero-filled, once per attempt
    std::uint64_t sent = 0;
    std::uint64_t reported = 0;
    std::optional<AppError> write_failure;
    bool eof = false;
    std::size_t have = 0;  // bytes read into buf
    std::size_t off = 0;   // bytes of buf acknowledged
    while (!write_failure) {
      if (req.cancel.cancelled()) {
        remote.reset();
        if (libssh2_sftp_unlink_ex(*sftp, remote_path.data(), path_len) == 0) ours = false;
        return give_up(transfer_cancelled());
      }
      if (off == have) {
        if (eof) break;
        off = have = 0;
      }
      while (!eof && have < kBuffer && have - off < kInFlight) {
        ssize_t n = ::read(local.get(), buf.data() + have, std::min(kInFlight, kBuffer - have));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return give_up(AppError::os(errno));
        if (n == 0) eof = true;
        have += static_cast<std::size_t>(n);
      }
      if (off == have) continue;
      ssize_t w =
          libssh2_sftp_write(remote.get(), buf.data() + off, std::min(have - off, kInFlight));
      if (w <= 0) {
        write_failure =
            AppError::io(w == 0 ? std::string("sftp write made no progress")
                                : render_libssh2_error(conn->sftp_error(static_cast<int>(w))));
        break;
      }
      off += static_cast<std::size_t>(w);
      sent += static_cast<std::uint64_t>(w);
      while (reported + kChunk <= sent) {
        reported += kChunk;
        report("progress", reported);
      }
    }
    if (write_failure) {
      last = std::move(write_failure);
      continue;
    }
    if (reported < sent) report("progress", sent);
    remote.reset();
    done = std::move(conn);
  }
  if (!done) return give_up(last ? std::move(*last) : AppError::ssh("upload failed"));
  cache_sftp_session(pool, events, info, std::move(done));
  report("completed", total);
  return remote_path;
}

}  // namespace quon
