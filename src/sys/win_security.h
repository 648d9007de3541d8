#pragma once
// Owner-only files and folders on Windows: a protected DACL granting the current user full
// control and nobody else anything, the Windows form of 0700 / 0600.
#ifndef _WIN32
#error "Windows only"
#endif

#include <windows.h>

#include <filesystem>
#include <vector>

#include "events/app_error.h"

namespace quon::platform {

// A security descriptor to create objects with; it owns the memory the descriptor points into.
class OwnerOnlySecurity {
 public:
  // Folders pass their protection on to what is created inside them.
  static AppResult<OwnerOnlySecurity> make(bool inherit_to_children);
  OwnerOnlySecurity(OwnerOnlySecurity&&) noexcept = default;
  OwnerOnlySecurity& operator=(OwnerOnlySecurity&&) noexcept = default;

  SECURITY_ATTRIBUTES* attributes();
  PACL acl() { return reinterpret_cast<PACL>(acl_.data()); }

 private:
  OwnerOnlySecurity() = default;
  std::vector<unsigned char> sid_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
};

// Replaces the DACL of an existing file or folder with the owner-only one, dropping what it
// inherited from its parent.
AppResult<void> restrict_to_owner(const std::filesystem::path& path, bool is_dir);

// True when the path's DACL is protected and grants access to the current user alone.
AppResult<bool> is_owner_only(const std::filesystem::path& path);

}  // namespace quon::platform
