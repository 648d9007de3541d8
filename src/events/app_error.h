#pragma once
// The backend's one error type. Its display text is what a failing command answers with.
#include <string>

#include "core/result.h"

namespace quon {

class AppError {
 public:
  enum class Kind { Io, Json, Crypto, ServerNotFound, Coded, Ssh };
  // What an Io error is about, from the OS error number; errors made from a text are Other.
  enum class IoKind {
    Other,
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    NetworkUnreachable,
    TimedOut
  };

  static AppError io(std::string text) { return AppError(Kind::Io, {}, std::move(text)); }
  // An operating-system error: "<system message> (os error N)", its kind from the number.
  static AppError os(int err);
  // An operating-system error whose number is not an errno value (a Windows error code), with the
  // system's own text and the kind the POSIX form gives for the same fault.
  static AppError system(int code, IoKind kind, std::string text) {
    AppError e = io(std::move(text));
    e.io_kind_ = kind;
    e.os_error_ = code;
    return e;
  }
  // The expiry of a connect timeout that the program measured itself.
  static AppError connect_timed_out();
  static AppError json(std::string text) { return AppError(Kind::Json, {}, std::move(text)); }
  static AppError crypto() { return AppError(Kind::Crypto, {}, {}); }
  static AppError server_not_found() { return AppError(Kind::ServerNotFound, {}, {}); }
  static AppError coded(std::string code, std::string message) {
    return AppError(Kind::Coded, std::move(code), std::move(message));
  }
  static AppError ssh(std::string text) { return AppError(Kind::Ssh, {}, std::move(text)); }
  static AppError lock_poisoned() { return io("lock poisoned"); }

  Kind kind() const { return kind_; }
  // Only Coded errors carry a code; it is never part of the display text.
  const std::string& code() const { return code_; }
  // The carried text (the message for Coded, empty for kinds without a payload).
  const std::string& text() const { return text_; }
  IoKind io_kind() const { return io_kind_; }
  int os_error() const { return os_error_; }
  std::string display() const;

  AppError() = default;

 private:
  AppError(Kind k, std::string code, std::string text)
      : kind_(k), code_(std::move(code)), text_(std::move(text)) {}
  Kind kind_ = Kind::Io;
  std::string code_;
  std::string text_;
  IoKind io_kind_ = IoKind::Other;
  int os_error_ = 0;
};

// The kind of an OS error number (ENOENT, EACCES, ECONNREFUSED, ...).
AppError::IoKind io_kind_of_errno(int err);

// The text of an OS error number the way every Io error shows it.
std::string os_error_text(int err);

template <class T>
using AppResult = Result<T, AppError>;

}  // namespace quon
