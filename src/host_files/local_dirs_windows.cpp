// Folder creation for the host file commands: the Windows form, on the UTF-16 path.
#include <shlobj.h>

#include <filesystem>
#include <system_error>

#include "events/app_error.h"
#include "host_files/local_paths.h"
#include "sys/local_files.h"
#include "sys/win_text.h"

namespace quon {

Result<void, std::string> create_dir_all(const std::string& path) {
  if (path.empty()) return {};
  namespace fs = std::filesystem;
  const fs::path p = fs_path(path);
  std::error_code ec;
  // Someone else may make a part meanwhile; only a folder at the end counts.
  fs::create_directories(p, ec);
  if (fs::is_directory(p)) return {};
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES)
    return fail(platform::win32_error(ERROR_ALREADY_EXISTS).text());
  return fail(ec ? ec.message() : platform::last_win32_error().text());
}

std::string ssh_key_folder() {
  PWSTR profile = nullptr;
  std::string home;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DEFAULT, nullptr, &profile)))
    home = platform::to_utf8(profile);
  ::CoTaskMemFree(profile);
  return home.empty() ? std::string() : home + "\\.ssh";
}

}  // namespace quon
