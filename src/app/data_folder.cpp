/*
 * Joins the folder name onto the first base that is given.
 */
#include "app/data_folder.h"

namespace quon {

std::string data_folder(const std::optional<std::string>& app_data,
                        const std::optional<std::string>& cwd) {
  const std::string base = app_data ? *app_data : cwd ? *cwd : std::string(".");
  // A base of "/" gives "/vesk-ssh", not "//vesk-ssh".
  if (!base.empty() && base.back() == '/') return base + kDataFolderName;
  return base + "/" + kDataFolderName;
}

}  // namespace quon
