#include "events/app_error.h"

#include <cstring>

namespace quon {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  return std::string(msg) + " (os error " + std::to_string(err) + ")";
}

AppError AppError::os(int err) { return io(os_error_text(err)); }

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
  return text_;
}

}  // namespace quon
