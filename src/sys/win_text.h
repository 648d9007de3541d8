#pragma once
// Windows helpers shared by the platform services: UTF-8 and UTF-16 text, Win32 error codes as
// AppError values, and an owner for kernel handles.
#ifndef _WIN32
#error "Windows only"
#endif

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "events/app_error.h"

namespace quon::platform {

std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// A Win32 error as the error the POSIX form gives for the same fault (a missing file is NotFound
// on both), with the system's message otherwise.
AppError win32_error(DWORD code);
inline AppError last_win32_error() {
  return win32_error(::GetLastError());
}

class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return h_; }
  // CreateFileW says "no handle" with INVALID_HANDLE_VALUE, most other calls with null.
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }
  // Hands the handle to another owner (or to a CloseHandle whose answer matters).
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace quon::platform
