#pragma once
// The backend's one error type. Its display text is what a failing command answers with.
#include <string>

#include "events/result.h"

namespace quon {

class AppError {
 public:
  enum class Kind { Io, Json, Crypto, ServerNotFound, Coded, Ssh };

  static AppError io(std::string text) { return AppError(Kind::Io, {}, std::move(text)); }
  // An operating-system error: "<system message> (os error N)".
  static AppError os(int err);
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
  std::string display() const;

  AppError() = default;

 private:
  AppError(Kind k, std::string code, std::string text)
      : kind_(k), code_(std::move(code)), text_(std::move(text)) {}
  Kind kind_ = Kind::Io;
  std::string code_;
  std::string text_;
};

// The text of an OS error number the way every Io error shows it.
std::string os_error_text(int err);

template <class T>
using AppResult = Result<T, AppError>;

}  // namespace quon
