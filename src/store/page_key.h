#pragma once
// The page's storage key (AES-256, encrypts the passwords the page keeps in its web storage) held
// by the backend in browser mode: in the data folder, owner-only, handed to the page over the
// authenticated WebSocket. In browser mode the page's web storage belongs to a fixed loopback
// origin, which any local user can serve while the backend is down; a key kept there would be
// theirs for the reading. The desktop window keeps the key in its own web storage, which already
// lives under the data folder.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "commands/dispatcher.h"
#include "events/app_error.h"

namespace quon {

class PageKeyFile {
 public:
  explicit PageKeyFile(std::filesystem::path file) : file_(std::move(file)) {}

  // The key as standard base64 of 32 bytes. When there is none yet, `offered` (the key the page
  // kept in web storage so far) is adopted if it is a key, else a new one is made; either is
  // written (0600, atomically) before it is answered, so the page may then forget its copy.
  // A file that is there but does not hold a key is an error, never overwritten: the passwords
  // saved under it would be lost.
  AppResult<std::string> get(const std::optional<std::string>& offered);

  const std::filesystem::path& path() const { return file_; }

 private:
  std::filesystem::path file_;
};

inline constexpr const char* kPageKeyFileName = "page-key.b64";

// page_storage_key {legacyKey?: text} → {key: text}; UI thread.
void register_page_key_commands(CommandTable& table, std::shared_ptr<PageKeyFile> key);

}  // namespace quon
