// Dialog answers from a file, so that every picker flow can be driven without a person.
//
// The file holds a JSON array; picker calls take its entries in order, one each:
//
//   [
//     {"paths": ["/home/u/a.txt", "/home/u/b.txt"]},   files picker: these files
//     {"path": "/home/u/Downloads"},                    folder, save or key picker: this path
//     {"cancel": true},                                 any picker: the user cancelled
//     {"dialog": "save", "path": "/tmp/x.bak"}          "dialog" ("files", "folder", "save" or
//   ]                                                   "key") states which picker it is for
//
// The files picker also takes {"path": p} as a single file. The file is read again at every
// call, so a test may append entries while the program runs. A call that finds no entry left
// fails and takes none; an entry that is malformed or meant for another picker is used up and
// makes its picker fail with a text that says so.
//
// Every request is also appended, as one JSON line, to the file named like the answer file with
// ".log" added, e.g. {"dialog":"files","startDir":"/home/u/.local/share/vesk-ssh/download"},
// {"dialog":"save","proposedName":"b.bak","filter":{"name":"Quon SSH 备份","extensions":["bak"]}}
// or {"dialog":"key","startDir":"/home/u/.ssh"}, so that a test can check where a dialog would
// have started.
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/json.h"
#include "events/app_error.h"
#include "host_files/dialogs.h"
#include "sys/local_files.h"

namespace quon {
namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

Result<std::string, std::string> read_whole(const std::string& path) {
  FilePtr f(open_local_stream(path, "rb"));
  if (!f) return fail(os_error_text(errno));
  std::string out;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  if (std::ferror(f.get())) return fail(os_error_text(errno));
  return out;
}

class AutomationDialogs final : public Dialogs {
 public:
  explicit AutomationDialogs(std::string file) : file_(std::move(file)) {}

  PickResult<std::vector<std::string>> pick_files(const std::string& start_dir) override {
    Json req = Json::object();
    req["dialog"] = "files";
    req["startDir"] = start_dir;
    auto entry = next("files", req);
    if (!entry.ok()) return fail(std::move(entry.error()));
    if (!entry->has_value()) return std::optional<std::vector<std::string>>();
    const Json& e = **entry;
    std::vector<std::string> paths;
    if (auto it = e.find("paths"); it != e.end() && it->is_array()) {
      for (const auto& p : *it) {
        if (!p.is_string()) return fail(bad_entry("files", "\"paths\" must hold texts only"));
        paths.push_back(p.get<std::string>());
      }
    } else if (auto one = e.find("path"); one != e.end() && one->is_string()) {
      paths.push_back(one->get<std::string>());
    } else {
      return fail(bad_entry("files", "it has neither \"paths\" nor \"path\""));
    }
    return std::optional<std::vector<std::string>>(std::move(paths));
  }

  PickResult<std::string> pick_folder(const std::string& start_dir) override {
    Json req = Json::object();
    req["dialog"] = "folder";
    req["startDir"] = start_dir;
    return single_path("folder", req);
  }

  PickResult<std::string> pick_save_path(const std::string& proposed_name,
                                         const FileFilter& filter) override {
    Json req = Json::object();
    req["dialog"] = "save";
    req["proposedName"] = proposed_name;
    req["filter"] = Json{{"name", filter.name}, {"extensions", filter.extensions}};
    return single_path("save", req);
  }

  PickResult<std::string> pick_key_file(const std::string& start_dir) override {
    Json req = Json::object();
    req["dialog"] = "key";
    req["startDir"] = start_dir;
    return single_path("key", req);
  }

 private:
  PickResult<std::string> single_path(const char* dialog, const Json& req) {
    auto entry = next(dialog, req);
    if (!entry.ok()) return fail(std::move(entry.error()));
    if (!entry->has_value()) return std::optional<std::string>();
    const Json& e = **entry;
    auto it = e.find("path");
    if (it == e.end() || !it->is_string())
      return fail(bad_entry(dialog, "it has no \"path\" text"));
    return std::optional<std::string>(it->get<std::string>());
  }

  std::string prefix() const { return "dialog answers in " + file_ + ": "; }

  std::string bad_entry(const char* dialog, const std::string& why) const {
    return prefix() + "answer " + std::to_string(used_) + " does not fit the " + dialog +
           " picker: " + why;
  }

  // Logs the request, then takes the next entry: nullopt inside means cancelled.
  Result<std::optional<Json>, std::string> next(const char* dialog, const Json& req) {
    log_request(req);
    auto text = read_whole(file_);
    if (!text.ok()) return fail(prefix() + "cannot read the file: " + text.error());
    Json all = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!all.is_array()) return fail(prefix() + "the file is not a JSON array of answers");
    if (used_ >= all.size()) {
      return fail(prefix() + "no answer left for picker call " + std::to_string(used_ + 1) +
                  " (the file holds " + std::to_string(all.size()) + ")");
    }
    Json e = all[used_++];
    if (!e.is_object()) return fail(bad_entry(dialog, "it is not an object"));
    if (auto d = e.find("dialog"); d != e.end() && (!d->is_string() || *d != dialog)) {
      return fail(bad_entry(dialog, "it is meant for " + d->dump()));
    }
    if (auto c = e.find("cancel"); c != e.end() && c->is_boolean() && c->get<bool>()) {
      return std::optional<Json>();
    }
    return std::optional<Json>(std::move(e));
  }

  // Best effort: the log only helps a test look at what was asked.
  void log_request(const Json& req) const {
    FilePtr f(open_local_stream(file_ + ".log", "ab"));
    if (!f) return;
    const std::string line = req.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), f.get());
  }

  std::string file_;
  std::size_t used_ = 0;  // entries taken so far; only the UI thread touches it
};

}  // namespace

std::shared_ptr<Dialogs> make_automation_dialogs(std::string answers_file) {
  return std::make_shared<AutomationDialogs>(std::move(answers_file));
}

}  // namespace quon
