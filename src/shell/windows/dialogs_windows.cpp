#include "shell/windows/dialogs_windows.h"

#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "sys/win_text.h"

namespace quon {
namespace {

using Microsoft::WRL::ComPtr;
using platform::to_utf8;
using platform::to_wide;

// COM for the calling thread, for the length of one dialog. A thread that already has COM in the
// multithreaded apartment cannot show these dialogs, which need a single-threaded one.
class ComScope {
 public:
  ComScope() : hr_(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

struct CoTaskText {
  PWSTR text = nullptr;
  ~CoTaskText() { ::CoTaskMemFree(text); }
};

std::string failure(const char* what, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string("无法打开文件对话框：") + what + " (" + code + ")";
}

bool cancelled(HRESULT hr) {
  return hr == HRESULT_FROM_WIN32(ERROR_CANCELLED);
}

// A chosen item's path; nullopt for an item that is not a file-system path (a library, a phone).
std::optional<std::string> path_of(IShellItem* item) {
  CoTaskText name;
  if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name.text)) || !name.text) return {};
  return to_utf8(name.text);
}

// Where the dialog opens. A folder that does not exist is passed over: the dialog still opens
// where the system would open it.
void start_in(IFileDialog* dialog, const std::string& dir) {
  if (dir.empty()) return;
  ComPtr<IShellItem> folder;
  if (SUCCEEDED(
          ::SHCreateItemFromParsingName(to_wide(dir).c_str(), nullptr, IID_PPV_ARGS(&folder)))) {
    dialog->SetFolder(folder.Get());
  }
}

HRESULT add_options(IFileDialog* dialog, FILEOPENDIALOGOPTIONS more) {
  FILEOPENDIALOGOPTIONS options = 0;
  HRESULT hr = dialog->GetOptions(&options);
  if (FAILED(hr)) return hr;
  // Only real files and folders: the commands that get the answer open them by path.
  return dialog->SetOptions(options | more | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
}

// A new dialog of class `clsid` with `more` options than the class's own; COM must be open on the
// calling thread for as long as the dialog lives.
template <class Dialog>
Result<ComPtr<Dialog>, std::string> new_dialog(REFCLSID clsid, FILEOPENDIALOGOPTIONS more) {
  ComPtr<Dialog> dialog;
  HRESULT hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dialog));
  if (FAILED(hr)) return fail(failure("CoCreateInstance", hr));
  hr = add_options(dialog.Get(), more);
  if (FAILED(hr)) return fail(failure("SetOptions", hr));
  return dialog;
}

class WindowsDialogs final : public Dialogs {
 public:
  explicit WindowsDialogs(std::function<void*()> parent) : parent_(std::move(parent)) {}

  bool shown_off_the_main_loop() const override { return true; }

  PickResult<std::vector<std::string>> pick_files(const std::string& start_dir) override {
    ComScope com;
    if (FAILED(com.result())) return fail(failure("COM", com.result()));
    auto made =
        new_dialog<IFileOpenDialog>(CLSID_FileOpenDialog, FOS_ALLOWMULTISELECT | FOS_FILEMUSTEXIST);
    if (!made.ok()) return fail(std::move(made.error()));
    IFileOpenDialog* dialog = made->Get();
    start_in(dialog, start_dir);
    HRESULT hr = dialog->Show(owner());
    if (cancelled(hr)) return std::optional<std::vector<std::string>>();
    if (FAILED(hr)) return fail(failure("Show", hr));
    ComPtr<IShellItemArray> items;
    hr = dialog->GetResults(&items);
    if (FAILED(hr)) return fail(failure("GetResults", hr));
    DWORD count = 0;
    hr = items->GetCount(&count);
    if (FAILED(hr)) return fail(failure("GetCount", hr));
    std::vector<std::string> paths;
    for (DWORD i = 0; i < count; ++i) {
      ComPtr<IShellItem> item;
      if (FAILED(items->GetItemAt(i, &item))) continue;
      if (auto p = path_of(item.Get())) paths.push_back(std::move(*p));
    }
    return std::optional<std::vector<std::string>>(std::move(paths));
  }

  PickResult<std::string> pick_folder(const std::string& start_dir) override {
    ComScope com;
    if (FAILED(com.result())) return fail(failure("COM", com.result()));
    auto made = new_dialog<IFileOpenDialog>(CLSID_FileOpenDialog, FOS_PICKFOLDERS);
    if (!made.ok()) return fail(std::move(made.error()));
    start_in(made->Get(), start_dir);
    return chosen(made->Get());
  }

  PickResult<std::string> pick_save_path(const std::string& proposed_name,
                                         const FileFilter& filter) override {
    ComScope com;
    if (FAILED(com.result())) return fail(failure("COM", com.result()));
    auto made = new_dialog<IFileSaveDialog>(CLSID_FileSaveDialog, FOS_OVERWRITEPROMPT);
    if (!made.ok()) return fail(std::move(made.error()));
    IFileSaveDialog* dialog = made->Get();
    const std::wstring name = to_wide(filter.name);
    std::wstring pattern;
    for (const auto& ext : filter.extensions) {
      if (!pattern.empty()) pattern += L';';
      pattern += L"*." + to_wide(ext);
    }
    if (!pattern.empty()) {
      const COMDLG_FILTERSPEC spec{name.c_str(), pattern.c_str()};
      dialog->SetFileTypes(1, &spec);
      // A name typed without an extension gets the filter's first one, as the GTK form's pattern
      // leaves to the user; a backup is found again by its extension.
      dialog->SetDefaultExtension(to_wide(filter.extensions.front()).c_str());
    }
    dialog->SetFileName(to_wide(proposed_name).c_str());
    return chosen(dialog);
  }

  PickResult<std::string> pick_key_file(const std::string& start_dir) override {
    ComScope com;
    if (FAILED(com.result())) return fail(failure("COM", com.result()));
    // Key files have no extension and may be hidden: every file is listed.
    auto made =
        new_dialog<IFileOpenDialog>(CLSID_FileOpenDialog, FOS_FILEMUSTEXIST | FOS_FORCESHOWHIDDEN);
    if (!made.ok()) return fail(std::move(made.error()));
    start_in(made->Get(), start_dir);
    return chosen(made->Get());
  }

 private:
  HWND owner() const { return parent_ ? static_cast<HWND>(parent_()) : nullptr; }

  PickResult<std::string> chosen(IFileDialog* dialog) const {
    HRESULT hr = dialog->Show(owner());
    if (cancelled(hr)) return std::optional<std::string>();
    if (FAILED(hr)) return fail(failure("Show", hr));
    ComPtr<IShellItem> item;
    hr = dialog->GetResult(&item);
    if (FAILED(hr)) return fail(failure("GetResult", hr));
    return path_of(item.Get());
  }

  std::function<void*()> parent_;
};

}  // namespace

std::shared_ptr<Dialogs> make_windows_dialogs(std::function<void*()> parent) {
  return std::make_shared<WindowsDialogs>(std::move(parent));
}

}  // namespace quon
