/*
 * Turns operating-system error numbers into AppError values, and an AppError into the text shown
 * for it. os() keeps the number in three forms: readable text, an IoKind and the raw value, so a
 * caller can branch on the fault without parsing the message.
 */
#include "events/app_error.h"

#include <cerrno>
#include <cstring>

namespace quon {

std::string os_error_text(int err) {
  char buf[256];
#ifdef _WIN32
  if (strerror_s(buf, sizeof buf, err) != 0) buf[0] = '\0';
  const char* msg = buf;
#else
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
#endif
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

AppError::IoKind io_kind_of_errno(int err) {
  switch (err) {
    case ENOENT:
      return AppError::IoKind::NotFound;
    case EACCES:
    case EPERM:
      return AppError::IoKind::PermissionDenied;
    case ECONNREFUSED:
      return AppError::IoKind::ConnectionRefused;
    case ENETUNREACH:
      return AppError::IoKind::NetworkUnreachable;
    case ETIMEDOUT:
      return AppError::IoKind::TimedOut;
    default:
      // EHOSTUNREACH and resolver failures stay "other", as their Windows counterparts do.
      return AppError::IoKind::Other;
  }
}

AppError AppError::os(int err) {
  AppError e = io(os_error_text(err));
  // io() leaves the kind at Other and the number at 0, so both are filled in afterwards.
  e.io_kind_ = io_kind_of_errno(err);
  e.os_error_ = err;
  return e;
}

// Borrows ETIMEDOUT, so a timeout measured by the program reads like one the system reported.
AppError AppError::connect_timed_out() {
  AppError e = os(ETIMEDOUT);
  e.io_kind_ = IoKind::TimedOut;
  return e;
}

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Io:
      return "io error: " + text_;
    case Kind::Json:
      return "json error: " + text_;
    case Kind::Crypto:
      return "crypto error";
    case Kind::ServerNotFound:
      return "server not found";
    case Kind::Coded:
      return text_;
    case Kind::Ssh:
      return "ssh error: " + text_;
  }
  // Reached only when kind_ holds none of the named values.
  return text_;
}

}  // namespace quon
