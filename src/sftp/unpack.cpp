#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "sftp/transfers.h"

namespace quon {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlock = 32 * 1024;

struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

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
    out /= std::string(part);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

AppResult<void> unpack_tar_gz(const std::string& archive_path, const std::string& target_dir) {
  std::error_code ec;
  // A folder reached through a symbolic link is resolved first, so that the link check below
  // sees only what the archive itself creates.
  const fs::path root = fs::canonical(target_dir, ec);
  if (ec) return fail(AppError::os(ec.value()));

  std::unique_ptr<archive, ArchiveReadFree> in(archive_read_new());
  std::unique_ptr<archive, ArchiveWriteFree> out(archive_write_disk_new());
  if (!in || !out) return fail(AppError::io("cannot set up the archive reader"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), archive_path.c_str(), kReadBlock) != ARCHIVE_OK)
    return fail(AppError::io("cannot open archive: " + archive_text(in.get())));

  // SECURE_SYMLINKS with UNLINK: a link on the way to an entry (planted by an earlier entry) is
  // removed rather than followed; an existing file is removed and written anew.
  archive_write_disk_set_options(
      out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_UNLINK |
                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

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

    const char* hardlink = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    // Devices, FIFOs and sockets are never made.
    if (!hardlink && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) continue;
    auto name = inside_name(archive_entry_pathname(entry));
    if (!name) continue;
    archive_entry_set_pathname(entry, (root / *name).c_str());
    if (hardlink) {
      auto target = inside_name(hardlink);
      if (!target) continue;
      archive_entry_set_hardlink(entry, (root / *target).c_str());
      // A link's target may be a symbolic link an earlier entry planted; writing data through
      // the new name would follow it. Links carry no data of their own in practice.
      archive_entry_set_size(entry, 0);
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN)
      return fail(AppError::io("cannot unpack " + name->string() + ": " + archive_text(out.get())));
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        r = archive_read_data_block(in.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN)
          return fail(AppError::io("cannot read archive: " + archive_text(in.get())));
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN)
          return fail(
              AppError::io("cannot unpack " + name->string() + ": " + archive_text(out.get())));
      }
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN)
      return fail(AppError::io("cannot unpack " + name->string() + ": " + archive_text(out.get())));
  }
  // Directory times are set here, after their contents were written.
  if (archive_write_close(out.get()) < ARCHIVE_WARN)
    return fail(AppError::io("cannot finish unpacking: " + archive_text(out.get())));
  return {};
}

}  // namespace quon
