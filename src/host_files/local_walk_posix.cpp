/*
 * Answers the two questions a folder walk asks, what a path names and which names a folder holds,
 * through stat and readdir. Nothing is kept between calls, and a failure comes back as the text of
 * errno.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "events/app_error.h"
#include "host_files/local_walk.h"

namespace quon {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

}  // namespace

Result<LocalNode, std::string> look_at_local(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  LocalNode n;
  n.directory = S_ISDIR(st.st_mode);
  n.id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return n;
}

Result<std::vector<std::string>, std::string> local_names_in(const std::string& folder) {
  DirPtr dir(::opendir(folder.c_str()));
  if (!dir) return fail(os_error_text(errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end;
    // clearing it before each call tells the two apart.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) return fail(os_error_text(errno));
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace quon
