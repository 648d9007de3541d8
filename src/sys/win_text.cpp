/*
 * Converts text between UTF-8 and UTF-16 and turns Win32 error codes into AppError values. Codes
 * with a close errno match become that errno; the rest keep their number and the system's message,
 * which passes through the UTF-8 conversion here.
 */
#include "sys/win_text.h"

#include <cerrno>

namespace quon::platform {

// Asks for the length first, then converts into a string of that size. Malformed input is replaced
// rather than rejected, as no strict flag is set; a failed call gives an empty string.
std::wstring to_wide(std::string_view utf8) {
  // The API treats a zero length as an error, so empty text returns early.
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  }
  return out;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                          nullptr, nullptr);
  }
  return out;
}

AppError win32_error(DWORD code) {
  using IK = AppError::IoKind;
  IK kind = IK::Other;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return AppError::os(ENOENT);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return AppError::os(EACCES);
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return AppError::os(EEXIST);
    case ERROR_DIRECTORY:
      return AppError::os(ENOTDIR);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return AppError::os(ENOSPC);
    // Winsock's codes keep the system's text: the C runtime has none for their errno twins.
    case WSAECONNREFUSED:
      kind = IK::ConnectionRefused;
      break;
    case WSAENETUNREACH:
      kind = IK::NetworkUnreachable;
      break;
    case WSAETIMEDOUT:
      kind = IK::TimedOut;
      break;
    case WSAEACCES:
      kind = IK::PermissionDenied;
      break;
    case WSAHOST_NOT_FOUND:
      // The POSIX form says "other" for resolver failures too.
      break;
    default:
      break;
  }
  wchar_t* msg = nullptr;
  // The system allocates the buffer, hence the LocalFree below. Inserts are ignored because there
  // are no arguments to fill placeholders such as %1.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&msg), 0, nullptr);
  std::string text = n > 0 && msg ? to_utf8(std::wstring_view(msg, n)) : "Windows error";
  if (msg) ::LocalFree(msg);
  // System messages end in a full stop and a line break, which would split the text from its
  // suffix: code 87 becomes "The parameter is incorrect (os error 87)" on an English system.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  return AppError::system(static_cast<int>(code), kind,
                          text + " (os error " + std::to_string(code) + ")");
}

}  // namespace quon::platform
