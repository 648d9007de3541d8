#pragma once
// Turns the files and folders dropped onto a terminal into the flat list of files to upload.
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace quon {

struct UploadSource {
  std::string localPath;     // full local path of one file
  std::string relativePath;  // where it goes below the remote target folder, parts joined by "/"

  bool operator==(const UploadSource&) const = default;
};

Json to_json(const UploadSource& s);

// All sources of `paths`, in their order; a dropped folder contributes its files depth first,
// names sorted bytewise, so a sub-folder's files sit at the sub-folder's place among its
// siblings. Links are followed, but a folder is never entered again while it is being walked.
// All or nothing: the first failure is the whole answer.
Result<std::vector<UploadSource>, std::string> expand_upload_sources(
    const std::vector<std::string>& paths);

}  // namespace quon
