#include "host_files/backup_file.h"

#include "core/file_handles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "events/app_error.h"

namespace quon {
namespace {

std::string os_text() {
  return os_error_text(errno);
}

Result<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_text());
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The plain form: truncate and write in place. Used where no file can be put beside the target.
Result<void, std::string> write_in_place(const std::string& path, std::string_view content) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(os_text());
  QUON_TRY(write_all(fd.get(), content));
  if (fd.close() != 0) return fail(os_text());
  return {};
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<void, std::string> save_backup_file(const std::string& path, std::string_view content) {
  // Replace the file a link points at, not the link itself.
  std::string target = path;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    // A dangling link has no old content to protect: writing through it creates its target.
    if (!resolved) return write_in_place(path, content);
    target = resolved.get();
  }

  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  // A folder, device or pipe is not replaced by renaming; the system says what goes wrong.
  if (exists && !S_ISREG(old.st_mode)) return write_in_place(target, content);

  std::string pattern = folder_of(target) + "/.quon-backup-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.valid()) {
    // A file the user may write in a folder they may not: keep the plain form working there.
    if (exists && (errno == EACCES || errno == EPERM)) return write_in_place(target, content);
    return fail(os_text());
  }
  TempFile temp(name.data());
  if (exists) {
    // The replacement keeps the old file's permissions and, where allowed, its owner.
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return fail(os_text());
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      // Only root may give a file away; anyone else keeps a backup they own.
      if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      }
    }
  }
  QUON_TRY(write_all(fd.get(), content));
  if (::fsync(fd.get()) != 0) return fail(os_text());
  if (fd.close() != 0) return fail(os_text());
  if (::rename(temp.path().c_str(), target.c_str()) != 0) return fail(os_text());
  temp.keep();
  return {};
}

}  // namespace quon
