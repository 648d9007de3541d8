/*
 * Lists a remote directory and creates one with its parents over SFTP, plus the path and sorting
 * helpers both rest on. Listing stats the path, optionally resolves it, reads the raw entries and
 * passes them to build_listing, which filters, classifies and sorts them. Creation cleans the
 * typed path, splits it into levels and makes the ones that are not there, parent first. Both
 * operations take a session from the pool for each attempt and hand it back only after the whole
 * operation succeeded; on failure they keep the last error and try again up to a fixed limit.
 */
#include "sftp/remote_dirs.h"

#include <algorithm>
#include <vector>

#include "core/utf8.h"
#include "sftp/sftp_handle.h"

namespace quon {
namespace {

// Counts the first try, so 2 means one retry.
constexpr int kListAttempts = 2;
constexpr int kMkdirAttempts = 2;

// Text passes when the conversion to valid UTF-8 has nothing to change in it.
bool is_utf8(std::string_view s) {
  return to_valid_utf8(s) == s;
}

// The flags say which fields the server really sent. An unflagged field is left unset, so an
// unknown size later becomes null in the JSON instead of a misleading 0.
RemoteAttrs attrs_of(const LIBSSH2_SFTP_ATTRIBUTES& a) {
  RemoteAttrs r;
  if (a.flags & LIBSSH2_SFTP_ATTR_SIZE) r.size = a.filesize;
  if (a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) r.mtime = a.mtime;
  if (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS)
    r.permissions = static_cast<std::uint32_t>(a.permissions);
  return r;
}

int group_rank(const std::string& type) {
  if (type == "dir") return 0;
  if (type == "file") return 1;
  return 2;
}

// Decodes the code point that starts at `i`; invalid bytes count as one non-space unit.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t* len) {
  // Callers must pass i below s.size(), since this byte is read unchecked.
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 110xxxxx is 2 bytes, 1110xxxx is 3, 11110xxx is 4.
  // For E3 80 80, n is 3, the lead contributes 3, and two shifts by 6 give U+3000, the ideographic
  // space.
  int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is taken as one byte, which keeps the loop below
  // from reading past the view.
  if (i + n > s.size()) n = 1;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *len = static_cast<std::size_t>(n);
  return cp;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

AppError not_a_dir_level(const std::string& level) {
  return AppError::ssh("远端路径不是目录：" + level);
}

}  // namespace

// Every key is written even when its value is unknown; the optional ones then hold null.
Json to_json(const RemoteDirEntry& e) {
  Json o = Json::object();
  o["name"] = e.name;
  o["entryType"] = e.entryType;
  o["sizeBytes"] = e.sizeBytes ? Json(*e.sizeBytes) : Json(nullptr);
  o["mtimeUnixSecs"] = e.mtimeUnixSecs ? Json(*e.mtimeUnixSecs) : Json(nullptr);
  o["modeBits"] = e.modeBits ? Json(*e.modeBits) : Json(nullptr);
  o["isDir"] = e.isDir;
  o["isFile"] = e.isFile;
  return o;
}

std::vector<RemoteDirEntry> build_listing(std::vector<std::pair<std::string, RemoteAttrs>> raw) {
  std::vector<RemoteDirEntry> rows;
  rows.reserve(raw.size());
  for (auto& [name, attrs] : raw) {
    // Names that are not UTF-8 are dropped from the listing, because the page could not send back
    // the same bytes to refer to them.
    if (name == "." || name == ".." || !is_utf8(name)) continue;
    RemoteDirEntry e;
    e.name = std::move(name);
    // Only the file type bits are compared: mode 0100644 leaves 0100000, a regular file. Without
    // permissions the type is unknown and the entry becomes "other", with isDir and isFile both
    // false.
    std::uint32_t type = attrs.permissions ? (*attrs.permissions & LIBSSH2_SFTP_S_IFMT) : 0;
    e.entryType = !attrs.permissions             ? "other"
                  : type == LIBSSH2_SFTP_S_IFREG ? "file"
                  : type == LIBSSH2_SFTP_S_IFDIR ? "dir"
                                                 : "other";
    // A size is passed on for regular files alone; directories and other entries keep it unset
    // even if the server sent one.
    if (e.entryType == "file") e.sizeBytes = attrs.size;
    // The server's unsigned count is carried over as it is.
    if (attrs.mtime) e.mtimeUnixSecs = static_cast<std::int64_t>(*attrs.mtime);
    // The mode is kept whole, type bits included.
    e.modeBits = attrs.permissions;
    e.isDir = e.entryType == "dir";
    e.isFile = e.entryType == "file";
    rows.push_back(std::move(e));
  }
  // Directories come first, then files, then the rest. Within a group the order is by byte, so "B"
  // (0x42) sorts before "a" (0x61).
  std::stable_sort(rows.begin(), rows.end(), [](const RemoteDirEntry& a, const RemoteDirEntry& b) {
    int ga = group_rank(a.entryType), gb = group_rank(b.entryType);
    if (ga != gb) return ga < gb;
    // std::string compares as unsigned bytes (char_traits<char>::compare is memcmp-like).
    return a.name < b.name;
  });
  return rows;
}

std::string trim_white_space(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = 0;
    if (!unicode_space(decode_at(s, 0, &len))) break;
    s.remove_prefix(len);
  }
  // From the end: step back to the start of the last code point each time.
  while (!s.empty()) {
    // Continuation bytes look like 10xxxxxx, so stepping back over them finds the lead byte; the
    // walk covers at most 4 bytes, the longest UTF-8 sequence.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4)
      --start;
    std::size_t len = 0;
    char32_t cp = decode_at(s, start, &len);
    // The decoded length must reach exactly to the end. If it does not, the tail is stray bytes,
    // not a whole character, and trimming stops there.
    if (start + len != s.size() || !unicode_space(cp)) break;
    s.remove_suffix(len);
  }
  return std::string(s);
}

// Control bytes are removed anywhere in the path, not just at the ends, and before trimming, so a
// space hidden behind a trailing newline is trimmed too. Bytes of multi-byte characters are all
// 0x80 or above and pass through. Nothing left means ".", the session's starting directory.
std::string normalize_remote_path(std::string_view path) {
  std::string kept;
  kept.reserve(path.size());
  for (char c : path) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) continue;
    kept += c;
  }
  std::string trimmed = trim_white_space(kept);
  return trimmed.empty() ? std::string(".") : trimmed;
}

// Returns each directory from the top down, ending with the full path: "/a//b/./c" gives "/a",
// "/a/b", "/a/b/c", and "a/b" gives "a", "a/b". Empty and "." parts vanish, so "//" gives no
// levels at all.
std::vector<std::string> remote_dir_levels(const std::string& normalized) {
  std::vector<std::string> parts;
  bool has_dotdot = false;
  std::size_t i = 0;
  while (i <= normalized.size()) {
    std::size_t j = normalized.find('/', i);
    if (j == std::string::npos) j = normalized.size();
    std::string part = normalized.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (part == "..") has_dotdot = true;
      parts.push_back(std::move(part));
    }
    i = j + 1;
  }
  // With ".." the parents are not what they look like; only the full path is checked.
  if (has_dotdot) return {normalized};
  const bool absolute = !normalized.empty() && normalized[0] == '/';
  std::vector<std::string> levels;
  std::string level;
  for (const auto& p : parts) {
    if (level.empty())
      level = absolute ? "/" + p : p;
    else
      level += "/" + p;
    levels.push_back(level);
  }
  return levels;
}

AppResult<std::vector<RemoteDirEntry>> list_remote_dir(EventSink& events, SftpPool& pool,
                                                       const ConnectionInfo& info,
                                                       const std::string& remote_dir,
                                                       std::string* resolved) {
  std::optional<AppError> last;
  for (int attempt = 1; attempt <= kListAttempts; ++attempt) {
    auto acquired = acquire_sftp_session(events, pool, info, "list_remote_dir", attempt > 1);
    if (!acquired) {
      last = std::move(acquired.error());
      // Some connect failures would only repeat, so the remaining attempt is skipped.
      if (connect_failure_is_final(*last)) break;
      continue;
    }
    SftpSessionRef conn = std::move(acquired->session);
    auto sftp = conn->sftp("list_remote_dir_sftp");
    if (!sftp) {
      last = std::move(sftp.error());
      continue;
    }
    LIBSSH2_SFTP_ATTRIBUTES attrs{};
    int rc =
        libssh2_sftp_stat_ex(*sftp, remote_dir.data(), static_cast<unsigned>(remote_dir.size()),
                             LIBSSH2_SFTP_STAT, &attrs);
    if (rc != 0) {
      last = classify_ssh_error("list_remote_dir_stat", conn->sftp_error(rc));
      continue;
    }
    // A path that is not a directory, or whose type the server does not tell, ends the call at
    // once; another attempt is kept for errors that may pass.
    if (!(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) ||
        (attrs.permissions & LIBSSH2_SFTP_S_IFMT) != LIBSSH2_SFTP_S_IFDIR)
      return fail(AppError::coded("REMOTE_NOT_DIR", "当前路径不是目录"));
    std::string absolute;
    if (resolved) {
      std::vector<char> buf(4096);
      int n = libssh2_sftp_realpath(*sftp, remote_dir.c_str(), buf.data(),
                                    static_cast<unsigned>(buf.size()));
      if (n < 0) {
        last = classify_ssh_error("list_remote_dir_realpath", conn->sftp_error(n));
        continue;
      }
      // The return value is the length of the resolved path, so the text is taken by count and not
      // up to a terminator.
      absolute.assign(buf.data(), static_cast<std::size_t>(n));
      // The page could only type a different name back.
      if (!is_utf8(absolute)) return fail(AppError::ssh("远端路径不是有效的 UTF-8 文本"));
    }

    // Declared inside the loop so that a retry starts empty and entries from a broken read never
    // mix with the new ones.
    std::vector<std::pair<std::string, RemoteAttrs>> raw;
    std::optional<AppError> read_failure;
    {
      // The inner block closes the directory handle before the session is moved back to the pool
      // below.
      SftpHandle dir(libssh2_sftp_open_ex(*sftp, remote_dir.data(),
                                          static_cast<unsigned>(remote_dir.size()), 0, 0,
                                          LIBSSH2_SFTP_OPENDIR));
      if (!dir) {
        read_failure =
            classify_ssh_error("list_remote_dir_read",
                               conn->sftp_error(libssh2_session_last_errno(conn->ssh().raw())));
      } else {
        char name[4096];
        for (;;) {
          LIBSSH2_SFTP_ATTRIBUTES a{};
          int n = libssh2_sftp_readdir_ex(dir.get(), name, sizeof name, nullptr, 0, &a);
          // Zero marks the end of the directory; a negative value is an error, and the partial
          // list is then thrown away.
          if (n == 0) break;
          if (n < 0) {
            read_failure = classify_ssh_error("list_remote_dir_read", conn->sftp_error(n));
            break;
          }
          raw.emplace_back(std::string(name, static_cast<std::size_t>(n)), attrs_of(a));
        }
      }
    }
    if (read_failure) {
      last = std::move(read_failure);
      continue;
    }
    cache_sftp_session(pool, events, info, std::move(conn));
    // The caller's string is written only on success, so a failed call leaves it untouched.
    if (resolved) *resolved = std::move(absolute);
    return build_listing(std::move(raw));
  }
  if (last) return fail(std::move(*last));
  return fail(AppError::ssh("list remote dir failed"));
}

AppResult<void> create_remote_dirs(SftpPool& pool, EventSink& events, const ConnectionInfo& info,
                                   const std::string& remote_dir) {
  const std::string path = normalize_remote_path(remote_dir);
  // The starting directory and the root are taken to exist, so no session is needed.
  if (path == "." || path == "/") return {};
  const std::vector<std::string> levels = remote_dir_levels(path);

  std::optional<AppError> last;
  // A retry walks all levels again; those the earlier attempt made are found by the stat and
  // passed over.
  for (int attempt = 1; attempt <= kMkdirAttempts; ++attempt) {
    auto acquired = acquire_sftp_session(events, pool, info, "mkdir_remote_dir", attempt > 1);
    if (!acquired) {
      last = std::move(acquired.error());
      if (connect_failure_is_final(*last)) break;
      continue;
    }
    SftpSessionRef conn = std::move(acquired->session);
    auto sftp = conn->sftp("mkdir_remote_dir_sftp");
    if (!sftp) {
      last = std::move(sftp.error());
      continue;
    }
    // Creation only asks for the directory bit, where listing demands the exact file type.
    auto stat_dir = [&](const std::string& level, bool* exists) {
      // Any failed stat reports the level as not existing, not just a missing path. The mkdir that
      // follows then supplies the real error.
      LIBSSH2_SFTP_ATTRIBUTES a{};
      *exists = libssh2_sftp_stat_ex(*sftp, level.data(), static_cast<unsigned>(level.size()),
                                     LIBSSH2_SFTP_STAT, &a) == 0;
      return *exists && (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) &&
             (a.permissions & LIBSSH2_SFTP_S_IFDIR);
    };
    std::optional<AppError> failure;
    for (const auto& level : levels) {
      if (level == "." || level == "/") continue;
      bool exists = false;
      if (stat_dir(level, &exists)) continue;
      if (exists) {
        failure = not_a_dir_level(level);
        break;
      }
      int rc =
          libssh2_sftp_mkdir_ex(*sftp, level.data(), static_cast<unsigned>(level.size()), 0755);
      if (rc == 0) continue;
      // Taken before the second stat, which would replace the session's last error with its own.
      Libssh2Error mkdir_error = conn->sftp_error(rc);
      // Someone else may have made it meanwhile.
      if (stat_dir(level, &exists)) continue;
      failure =
          exists ? not_a_dir_level(level) : classify_ssh_error("mkdir_remote_dir", mkdir_error);
      break;
    }
    if (failure) {
      last = std::move(failure);
      continue;
    }
    cache_sftp_session(pool, events, info, std::move(conn));
    return {};
  }
  if (last) return fail(std::move(*last));
  return fail(AppError::ssh("create remote dir failed"));
}

}  // namespace quon
