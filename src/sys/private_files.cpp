/*
 * Keeps files and folders readable by their owner alone and replaces file content in one step. A
 * write goes to a temporary file in the target's folder, is flushed, and is then renamed over the
 * target, so a reader sees either the old content or the new. Reading tells a missing file apart
 * from a failed read. System errors come back as AppError, except where tightening rights or
 * flushing the folder is only best effort.
 */
#include "sys/private_files.h"

#include "core/file_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace quon::store {
namespace fs = std::filesystem;
namespace {

constexpr mode_t kOwnerDir = 0700;
constexpr mode_t kOwnerFile = 0600;

// write() may take only part of the data, so the loop drops what was written and goes on with the
// rest; a signal before any byte was written just repeats the call.
AppResult<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::os(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

AppResult<void> ensure_private_dir(const fs::path& dir) {
  int rc = ::mkdir(dir.c_str(), kOwnerDir);
  // Only missing parents lead here. They get the default rights; just the last folder is made
  // private.
  if (rc != 0 && errno == ENOENT && dir.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return fail(AppError::os(ec.value()));
    rc = ::mkdir(dir.c_str(), kOwnerDir);
  }
  if (rc == 0) {
    // The umask may have taken bits away, never added any; set exactly 0700.
    if (::chmod(dir.c_str(), kOwnerDir) != 0) return fail(AppError::os(errno));
    return {};
  }
  // errno still belongs to the latest mkdir. An existing entry is accepted if it is a folder, also
  // when another process created it in the meantime.
  if (errno != EEXIST) return fail(AppError::os(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(AppError::os(errno));
  if (!S_ISDIR(st.st_mode)) return fail(AppError::os(ENOTDIR));
  // Best effort, as for files: a folder someone else owns stays usable.
  if ((st.st_mode & 077) != 0) (void)::chmod(dir.c_str(), kOwnerDir);
  return {};
}

AppResult<void> write_private_file(const fs::path& path, std::string_view content) {
  // The temporary file must share the target's folder because rename cannot cross file systems.
  // For "key.b64" the name is ".key.b64.tmp-" and six random characters.
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (fd.get() < 0) return fail(AppError::os(errno));
  TempFile tmp(name.data());
  // Rights are set before any content is written, and on the descriptor, so the umask has no say
  // in them.
  if (::fchmod(fd.get(), kOwnerFile) != 0) return fail(AppError::os(errno));
  QUON_TRY(write_all(fd.get(), content));
  // Content must be on disk before the rename; otherwise a crash could leave the final name
  // pointing at an incomplete file.
  if (::fsync(fd.get()) != 0) return fail(AppError::os(errno));
  // Closing can still report a write error, so it is checked while the old file is untouched.
  if (fd.close() != 0) return fail(AppError::os(errno));
  if (::rename(tmp.path().c_str(), path.c_str()) != 0) return fail(AppError::os(errno));
  tmp.keep();
  // Make the rename itself durable. The new content is already in place, so a folder that cannot
  // be flushed is not reported as a failed write.
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) (void)::fsync(dfd.get());
  return {};
}

AppResult<std::optional<std::string>> read_file_if_exists(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A missing file gives an empty optional, whereas an existing file without content gives an
    // empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(AppError::os(errno));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(AppError::os(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

// Mode 0644 has group and other bits (0644 & 077 = 044) and becomes 0600; 0400 has none and stays.
// Failures are ignored.
void narrow_to_owner(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    (void)::chmod(path.c_str(), kOwnerFile);
  }
}

}  // namespace quon::store
