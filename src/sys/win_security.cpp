/*
 * Builds a DACL with one entry, full access for the user the process runs as, and puts it to two
 * uses: security attributes for objects about to be created, and a replacement DACL for an
 * existing path. The check goes the other way: it reads a path's DACL and compares its entries
 * with the same user's SID.
 */
#include "sys/win_security.h"

#include <aclapi.h>

#include "sys/win_text.h"

namespace quon::platform {
namespace {

// Returns a copy of the SID, since the one GetTokenInformation gives points into buf, which is
// gone after the return.
AppResult<std::vector<unsigned char>> current_user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) {
    return fail(last_win32_error());
  }
  UniqueHandle token(raw);
  // The first call has no buffer and only reports the size needed, so its failure is expected; a
  // real fault shows up in the second call.
  DWORD size = 0;
  (void)::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) {
    return fail(last_win32_error());
  }
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  std::vector<unsigned char> out(::GetLengthSid(sid));
  if (!::CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) return fail(last_win32_error());
  return out;
}

AppResult<std::vector<unsigned char>> owner_only_acl(std::vector<unsigned char>& sid,
                                                     bool inherit_to_children) {
  // ACCESS_ALLOWED_ACE already counts the SID's first 4 bytes as SidStart, so this leaves 4 to
  // spare: a 28-byte SID gives 8 + 12 + 28 = 48, where 44 would do.
  const DWORD size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid.data());
  // InitializeAcl wants a size that is a multiple of 4.
  std::vector<unsigned char> acl((size + 3) & ~3u);
  auto* p = reinterpret_cast<PACL>(acl.data());
  if (!::InitializeAcl(p, static_cast<DWORD>(acl.size()), ACL_REVISION)) {
    return fail(last_win32_error());
  }
  // With both flags, files and subfolders created inside a folder inherit the entry.
  const DWORD inherit = inherit_to_children ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!::AddAccessAllowedAceEx(p, ACL_REVISION, inherit, FILE_ALL_ACCESS, sid.data())) {
    return fail(last_win32_error());
  }
  return acl;
}

}  // namespace

AppResult<OwnerOnlySecurity> OwnerOnlySecurity::make(bool inherit_to_children) {
  OwnerOnlySecurity s;
  auto sid = current_user_sid();
  if (!sid) return fail(std::move(sid.error()));
  s.sid_ = std::move(*sid);
  auto acl = owner_only_acl(s.sid_, inherit_to_children);
  if (!acl) return fail(std::move(acl.error()));
  s.acl_ = std::move(*acl);
  return s;
}

// The result points at members of this object, so it holds only while the object lives and is not
// moved; call again after a move.
SECURITY_ATTRIBUTES* OwnerOnlySecurity::attributes() {
  // Built here rather than in make(): the descriptor points into acl_, which a move relocates
  // only as a vector (its buffer stays), but the descriptor itself must be this object's.
  ::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&sd_, TRUE, acl(), FALSE);
  // Protected: the parent folder's inheritable entries are not added to ours.
  ::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  sa_.nLength = sizeof sa_;
  sa_.lpSecurityDescriptor = &sd_;
  sa_.bInheritHandle = FALSE;
  return &sa_;
}

AppResult<void> restrict_to_owner(const std::filesystem::path& path, bool is_dir) {
  auto sec = OwnerOnlySecurity::make(is_dir);
  if (!sec) return fail(std::move(sec.error()));
  // A named copy, because the call takes a non-const string.
  std::wstring name = path.wstring();
  const DWORD rc = ::SetNamedSecurityInfoW(
      name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, sec->acl(), nullptr);
  // This call returns its error code directly, so GetLastError is not consulted.
  if (rc != ERROR_SUCCESS) return fail(win32_error(rc));
  return {};
}

AppResult<bool> is_owner_only(const std::filesystem::path& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      ::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return fail(win32_error(rc));
  struct Free {
    PSECURITY_DESCRIPTOR sd;
    ~Free() { ::LocalFree(sd); }
  } free_sd{sd};
  // A missing DACL grants everyone everything.
  if (!dacl) return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(sd, &control, &revision)) return fail(last_win32_error());
  if (!(control & SE_DACL_PROTECTED)) return false;
  auto sid = current_user_sid();
  if (!sid) return fail(std::move(sid.error()));
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace)) return fail(last_win32_error());
    const auto* header = static_cast<ACE_HEADER*>(ace);
    // A deny entry can only take access away, so it does not break the rule, whoever it names.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    if (!::EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), sid->data())) return false;
  }
  return true;
}

}  // namespace quon::platform
