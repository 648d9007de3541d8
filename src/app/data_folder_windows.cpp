// Where the data folder goes on Windows: the LocalAppData known folder.
#include <windows.h>
// After windows.h, which they need.
#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <vector>

#include "app/data_folder.h"
#include "sys/win_text.h"

namespace quon {
namespace {

bool is_absolute_windows_path(const char* p) {
  if (!p) return false;
  const bool drive = ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                     p[1] == ':' && (p[2] == '\\' || p[2] == '/');
  const bool unc = (p[0] == '\\' && p[1] == '\\');
  return drive || unc;
}

}  // namespace

std::optional<std::string> local_app_data_dir(
    const std::function<const char*(const char*)>& getenv_fn) {
  PWSTR known = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &known))) {
    std::string out = platform::to_utf8(known);
    ::CoTaskMemFree(known);
    if (!out.empty()) return out;
  } else if (known) {
    ::CoTaskMemFree(known);
  }
  if (const char* env = getenv_fn("LOCALAPPDATA"); is_absolute_windows_path(env)) {
    return std::string(env);
  }
  return std::nullopt;
}

std::string data_folder_from_environment() {
  std::optional<std::string> cwd;
  std::vector<wchar_t> buf(MAX_PATH);
  DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
  if (n >= buf.size()) {
    buf.resize(n);
    n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
  }
  if (n > 0 && n < buf.size()) cwd = platform::to_utf8(std::wstring_view(buf.data(), n));
  // getenv gives the process's ANSI code page; the known folder above is the usual answer and
  // is read as UTF-16.
  return data_folder(local_app_data_dir([](const char* name) { return std::getenv(name); }), cwd);
}

}  // namespace quon
