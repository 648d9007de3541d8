#pragma once
// Helpers for the tests of the Windows build.
#include <windows.h>

#include <filesystem>
#include <string>

namespace quon::testing {

// Wine has a few gaps (no ResizePseudoConsole); the tests that meet them say so and skip.
inline bool running_under_wine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A fresh folder under the user's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    wchar_t base[MAX_PATH + 1];
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    static unsigned serial = 0;
    path_ = std::filesystem::path(std::wstring(base, n)) /
            (L"quon-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
             std::to_wstring(++serial) + L"-" + std::to_wstring(::GetTickCount64()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace quon::testing
