#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "events/events.h"
#include "sftp/transfers.h"
#include "sys/local_files.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlock = 32 * 1024;
constexpr const char* kScope = "sftp.unpack";
// The most of the free space kept back from an archive, however large the disk.
constexpr std::uint64_t kMaxReserve = std::uint64_t{1} << 30;

struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Paths go to libarchive in the system's own form: narrow on POSIX, UTF-16 on Windows, where a
// narrow name would be read in the ANSI code page.
[[maybe_unused]] void set_entry_path(archive_entry* e, const char* p) {
  archive_entry_set_pathname(e, p);
}
[[maybe_unused]] void set_entry_path(archive_entry* e, const wchar_t* p) {
  archive_entry_copy_pathname_w(e, p);
}
[[maybe_unused]] void set_entry_hardlink(archive_entry* e, const char* p) {
  archive_entry_set_hardlink(e, p);
}
[[maybe_unused]] void set_entry_hardlink(archive_entry* e, const wchar_t* p) {
  archive_entry_copy_hardlink_w(e, p);
}
[[maybe_unused]] int open_archive_file(archive* a, const char* p, std::size_t block) {
  return archive_read_open_filename(a, p, block);
}
[[maybe_unused]] int open_archive_file(archive* a, const wchar_t* p, std::size_t block) {
  return archive_read_open_filename_w(a, p, block);
}

// The entry's names as UTF-8 text; none for an entry without the name. On Windows the narrow
// getters give the ANSI code page, so the name is taken in UTF-16 and converted.
std::optional<std::string> entry_name(archive_entry* e) {
#ifdef _WIN32
  const wchar_t* w = archive_entry_pathname_w(e);
  if (!w) return std::nullopt;
  return path_text(fs::path(w));
#else
  const char* n = archive_entry_pathname(e);
  if (!n) return std::nullopt;
  return std::string(n);
#endif
}
std::optional<std::string> entry_hardlink(archive_entry* e) {
#ifdef _WIN32
  const wchar_t* w = archive_entry_hardlink_w(e);
  if (!w) return std::nullopt;
  return path_text(fs::path(w));
#else
  const char* n = archive_entry_hardlink(e);
  if (!n) return std::nullopt;
  return std::string(n);
#endif
}
std::optional<std::string> entry_symlink(archive_entry* e) {
#ifdef _WIN32
  const wchar_t* w = archive_entry_symlink_w(e);
  if (!w) return std::nullopt;
  return path_text(fs::path(w));
#else
  const char* n = archive_entry_symlink(e);
  if (!n) return std::nullopt;
  return std::string(n);
#endif
}

// The server's tar stores names as the bytes its file system has, UTF-8 on any current system.
// On POSIX they pass through as they are; Windows would read them in the ANSI code page.
void read_names_as_utf8([[maybe_unused]] archive* in) {
#ifdef _WIN32
  (void)archive_read_set_options(in, "hdrcharset=UTF-8");
#endif
}

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// The entry's name as a path inside the target: empty and "." parts dropped, a leading "/"
// ignored (an absolute name lands inside the folder). A ".." part makes the entry unusable.
std::optional<fs::path> inside_name(const char* name) {
  if (!name) return std::nullopt;
  fs::path out;
  std::string_view s = name;
  while (!s.empty()) {
    std::size_t j = s.find('/');
    std::string_view part = s.substr(0, j);
    s = j == std::string_view::npos ? std::string_view() : s.substr(j + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out /= fs_path(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

#ifdef _WIN32
constexpr std::string_view kLinkSeparators = "/\\";
#else
constexpr std::string_view kLinkSeparators = "/";
#endif

// Whether a symbolic link made at `name` (a path inside the target) pointing to `to` resolves
// inside the unpacked tree: under the top-level name when there is one, else anywhere in the
// target. The link's own folders are real folders the unpacking made or merged into, so each
// ".." leaves one of them; a ".." after a name is refused, as that name may itself be a link (one
// to ".." would make "link/.." climb two levels where the text shows none).
bool link_stays_inside(const fs::path& name, std::string_view to,
                       const std::optional<std::string>& top_name) {
  if (to.empty() || kLinkSeparators.find(to.front()) != std::string_view::npos) return false;
#ifdef _WIN32
  // Drive letters ("C:x" is relative to that drive's current folder) and stream names.
  if (to.find(':') != std::string_view::npos) return false;
#endif
  std::vector<std::string> at;
  for (const auto& part : name.parent_path()) at.push_back(path_text(part));
  bool after_name = false;
  while (!to.empty()) {
    const std::size_t j = to.find_first_of(kLinkSeparators);
    const std::string_view part = to.substr(0, j);
    to = j == std::string_view::npos ? std::string_view() : to.substr(j + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (after_name || at.empty()) return false;
      at.pop_back();
      continue;
    }
#ifdef _WIN32
    // Windows drops trailing dots and blanks from a name: ".. " would climb.
    if (part.back() == '.' || part.back() == ' ') return false;
#endif
    at.emplace_back(part);
    after_name = true;
  }
  if (!top_name) return true;
  return !at.empty() && at.front() == *top_name;
}

AppError over_budget() {
  return AppError::io("解压后的内容超出本地磁盘可用空间，已停止并删除已解压的文件");
}

// The folder the archive is unpacked into first, removed with whatever is left in it when the
// unpacking ends, however it ends.
class Staging {
 public:
  static AppResult<Staging> make(const fs::path& root) {
    auto made = make_private_temp_dir(root, ".quon-unpack-");
    if (!made) return fail(std::move(made.error()));
    return Staging(std::move(*made));
  }
  Staging(Staging&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    std::error_code ec;
    // remove_all removes links themselves and never follows them.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit Staging(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// The names in a folder, read to the end before any of them is moved away.
AppResult<std::vector<fs::path>> names_in(const fs::path& dir) {
  std::vector<fs::path> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename());
  if (ec) return fail(AppError::os(ec.value()));
  return names;
}

// Moves the unpacked `from` to `to`. Folders that exist on both sides are merged, so the files
// of an earlier download that the archive does not carry stay; everything else at `to` (a file,
// a link, even a link to a folder) is replaced, never written through.
AppResult<void> move_into_place(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto there = fs::symlink_status(to, ec).type();
  if (there == fs::file_type::not_found) {
    fs::rename(from, to, ec);
    if (ec) return fail(AppError::os(ec.value()));
    return {};
  }
  const bool from_dir = is_real_dir(from);
  if (there == fs::file_type::directory) {
    if (!from_dir)
      return fail(
          AppError::io("cannot unpack " + path_text(to) + ": a folder of that name exists"));
    auto names = names_in(from);
    if (!names) return fail(std::move(names.error()));
    for (const auto& name : *names) QUON_TRY(move_into_place(from / name, to / name));
    return {};
  }
  // rename replaces a file or a link in one step, but a folder only replaces another folder.
  if (from_dir) {
    fs::remove(to, ec);
    if (ec) return fail(AppError::os(ec.value()));
  }
  fs::rename(from, to, ec);
  if (ec) return fail(AppError::os(ec.value()));
  return {};
}

AppError outside_top(const std::string& entry, const std::string& top) {
  return AppError::io("压缩包中的条目「" + entry + "」不在「" + top +
                      "」之下，已拒绝解压，未写入任何文件");
}

}  // namespace

std::uint64_t unpack_budget(std::uint64_t free_bytes) {
  return free_bytes - std::min(free_bytes / 20, kMaxReserve);
}

bool valid_top_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

AppResult<void> unpack_tar_gz(const std::string& archive_path, const std::string& target_dir,
                              const std::optional<std::string>& top_name,
                              const UnpackOptions& opts) {
  if (top_name && !valid_top_name(*top_name))
    return fail(AppError::io("invalid top-level name: " + *top_name));
  std::error_code ec;
  // A folder reached through a symbolic link is resolved first, so that the link check below
  // sees only what the archive itself creates.
  const fs::path root = fs::canonical(fs_path(target_dir), ec);
  if (ec) return fail(AppError::os(ec.value()));

  std::unique_ptr<archive, ArchiveReadFree> in(archive_read_new());
  if (!in) return fail(AppError::io("cannot set up the archive reader"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  read_names_as_utf8(in.get());
  if (open_archive_file(in.get(), fs_path(archive_path).c_str(), kReadBlock) != ARCHIVE_OK)
    return fail(AppError::io("cannot open archive: " + archive_text(in.get())));

  // Everything is unpacked into a private folder beside its place first and moved there only
  // once the whole archive has been read: an entry refused halfway, or an archive cut short,
  // leaves the target as it was.
  auto staging = Staging::make(root);
  if (!staging) return fail(std::move(staging.error()));
  const fs::path stage = staging->path();
  // Made after the staging folder and so freed before it is removed: the file being written is
  // closed first (Windows cannot remove an open file).
  std::unique_ptr<archive, ArchiveWriteFree> out(archive_write_disk_new());
  if (!out) return fail(AppError::io("cannot set up the archive writer"));

  // A small archive can expand to fill the disk. Each file counts as the larger of the bytes
  // written for it and the size its header records, which the writer extends it to where the data
  // stops short (a sparse file's holes). A file system that cannot tell its free space sets no
  // limit.
  std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
  if (opts.free_bytes) {
    budget = unpack_budget(*opts.free_bytes);
  } else {
    const fs::space_info space = fs::space(root, ec);
    if (!ec) budget = unpack_budget(space.available);
  }
  std::uint64_t used = 0;
  // Links skipped so far: a hard link to one of them is skipped with it rather than failing the
  // whole archive on a name that does not exist.
  std::set<fs::path> skipped_links;

  // SECURE_SYMLINKS with UNLINK: a link on the way to an entry (planted by an earlier entry) is
  // removed rather than followed; an entry repeated in the archive replaces the earlier one.
  // Without EXTRACT_PERM the modes are masked with the user's umask, as for any file they make,
  // and set-user-ID, set-group-ID and sticky bits are dropped.
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_UNLINK |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  // With a top-level name, an entry anywhere else (the shell's .bashrc, say, in an archive
  // swapped on the server) refuses the whole archive.
  auto check_top = [&](const char* raw, const std::optional<fs::path>& name) -> AppResult<void> {
    if (!top_name) return {};
    if (!name || path_text(*name->begin()) != *top_name)
      return fail(outside_top(raw ? raw : "", *top_name));
    return {};
  };

  bool checked_filter = false;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(in.get(), &entry);
    if (!checked_filter && r >= ARCHIVE_WARN) {
      // Without this a plain tar would pass: the reader accepts unfiltered input as well.
      if (archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP)
        return fail(AppError::io("archive is not gzip-compressed"));
      checked_filter = true;
    }
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN)
      return fail(AppError::io("cannot read archive: " + archive_text(in.get())));

    const std::optional<std::string> name_text = entry_name(entry);
    const char* raw_name = name_text ? name_text->c_str() : nullptr;
    auto name = inside_name(raw_name);
    QUON_TRY(check_top(raw_name, name));
    const std::optional<std::string> hardlink_text = entry_hardlink(entry);
    const char* hardlink = hardlink_text ? hardlink_text->c_str() : nullptr;
    std::optional<fs::path> target;
    if (hardlink) {
      target = inside_name(hardlink);
      QUON_TRY(check_top(hardlink, target));
    }
    const auto type = archive_entry_filetype(entry);
    // Devices, FIFOs and sockets are never made.
    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) continue;
    if (!name) continue;
    if (hardlink && target && skipped_links.count(*target)) continue;
    if (!hardlink && type == AE_IFLNK) {
      // A link out of the tree would lead whoever opens it later, or a later download into the
      // same folder, to files the archive has no business with.
      const std::optional<std::string> to = entry_symlink(entry);
      if (!to || !link_stays_inside(*name, *to, top_name)) {
        if (opts.events)
          emitDebug(*opts.events, kScope,
                    "skipped symbolic link " + path_text(*name) + " -> " + to.value_or("") +
                        ": it points outside the unpacked folder",
                    opts.sessionId, opts.serverId);
        skipped_links.insert(*name);
        continue;
      }
    }
    skipped_links.erase(*name);
    set_entry_path(entry, (stage / *name).c_str());
    if (hardlink) {
      if (!target) continue;
      set_entry_hardlink(entry, (stage / *target).c_str());
      // A link's target may be a symbolic link an earlier entry planted; writing data through
      // the new name would follow it. Links carry no data of their own in practice.
      archive_entry_set_size(entry, 0);
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    const la_int64_t recorded = archive_entry_size(entry);
    const std::uint64_t declared = recorded > 0 ? static_cast<std::uint64_t>(recorded) : 0;
    if (declared > budget - used) return fail(over_budget());
    std::uint64_t written = 0;

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return fail(
          AppError::io("cannot unpack " + path_text(*name) + ": " + archive_text(out.get())));
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN)
          return fail(AppError::io("cannot read archive: " + archive_text(in.get())));
        written += size;
        if (std::max(declared, written) > budget - used) return fail(over_budget());
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
          return fail(
              AppError::io("cannot unpack " + path_text(*name) + ": " + archive_text(out.get())));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return fail(
          AppError::io("cannot unpack " + path_text(*name) + ": " + archive_text(out.get())));
    used += std::max(declared, written);
  }
  // Directory times are set here, after their contents were written.
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return fail(AppError::io("cannot finish unpacking: " + archive_text(out.get())));

  auto names = names_in(stage);
  if (!names) return fail(std::move(names.error()));
  for (const auto& name : *names) QUON_TRY(move_into_place(stage / name, root / name));
  return {};
}

}  // namespace quon
