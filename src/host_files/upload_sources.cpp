#include "host_files/upload_sources.h"

#include <algorithm>
#include <utility>

#include "core/utf8.h"
#include "events/app_error.h"
#include "host_files/local_paths.h"
#include "host_files/local_walk.h"

namespace quon {
namespace {

bool is_valid_utf8(const std::string& s) {
  return to_valid_utf8(s) == s;
}

std::string join(const std::string& folder, const std::string& name) {
  if (!folder.empty() && (folder.back() == '/' || folder.back() == kLocalSeparator)) {
    return folder + name;
  }
  return folder + kLocalSeparator + name;
}

Result<std::vector<std::string>, std::string> sorted_names(const std::string& folder) {
  auto found = local_names_in(folder);
  if (!found.ok()) return found;
  std::vector<std::string> names = std::move(found.value());
  // std::string compares as unsigned bytes, which is the UTF-8 order the page expects
  // ("Z.txt" before "a.txt").
  std::stable_sort(names.begin(), names.end());
  return names;
}

class FolderWalk {
 public:
  FolderWalk(std::string folder_name, std::vector<UploadSource>& out)
      : folder_name_(std::move(folder_name)), out_(out) {}

  // `below` is the path under the dropped folder, empty for the folder itself.
  Result<void, std::string> visit(const std::string& full, const std::string& below) {
    auto node = look_at_local(full);
    if (!node.ok()) return fail(std::move(node.error()));
    if (!node->directory) {
      if (!below.empty()) {
        out_.push_back({to_valid_utf8(full), to_valid_utf8(folder_name_ + "/" + below)});
      }
      return {};
    }
    // A link back to a folder on the current path would repeat it without end; other links,
    // even to a folder seen elsewhere, are walked like any folder.
    const auto id = node->id;
    if (std::find(walking_.begin(), walking_.end(), id) != walking_.end()) return {};
    auto names = sorted_names(full);
    if (!names.ok()) return fail(std::move(names.error()));
    walking_.push_back(id);
    for (const auto& name : *names) {
      auto r = visit(join(full, name), below.empty() ? name : below + "/" + name);
      if (!r.ok()) return r;
    }
    walking_.pop_back();
    return {};
  }

 private:
  std::string folder_name_;
  std::vector<UploadSource>& out_;
  std::vector<std::array<std::uint64_t, 2>> walking_;  // folders entered and not yet left
};

}  // namespace

Json to_json(const UploadSource& s) {
  Json o = Json::object();
  o["localPath"] = s.localPath;
  o["relativePath"] = s.relativePath;
  return o;
}

Result<std::vector<UploadSource>, std::string> expand_upload_sources(
    const std::vector<std::string>& paths) {
  std::vector<UploadSource> out;
  for (const auto& raw : paths) {
    const std::string path(trim_white_space(raw));
    if (path.empty()) continue;
    auto node = look_at_local(path);
    if (!node.ok()) return fail("读取拖拽源失败：" + path + " (" + node.error() + ")");
    const auto name = last_name_part(path);
    const bool named = name && is_valid_utf8(*name);
    if (node->directory) {
      if (!named) return fail("无法识别文件夹名：" + path);
      FolderWalk walk(*name, out);
      auto r = walk.visit(path, "");
      if (!r.ok()) return fail(std::move(r.error()));
    } else {
      if (!named) return fail("无法识别文件名：" + path);
      out.push_back({path, *name});
    }
  }
  return out;
}

}  // namespace quon
