// The data folder's access on Windows: created with an access list of its own
// (the user, SYSTEM and the administrators), and a folder on the way that
// every user of the machine may write to is told apart from the usual ones.
#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <optional>
#include <string>

#include "platform/windows/windows_support.h"

namespace dl::platform {
namespace {

// The current user's SID as text ("S-1-5-21-..."), or nothing.
std::optional<std::wstring> current_user_sid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
  const windows::Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::string buffer(size, '\0');
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
    return std::nullopt;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  windows::LocalMemory<wchar_t> text;
  if (!ConvertSidToStringSidW(user->User.Sid, text.out())) return std::nullopt;
  return std::wstring(text.get());
}

// Protected (nothing inherited from the parent); full control for the user,
// SYSTEM and the administrators, passed on to what is created inside.
void private_descriptor(windows::LocalMemory<void>& descriptor) {
  const auto user = current_user_sid();
  if (!user) return;
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                       descriptor.out(), nullptr);
}

// Access that lets a holder put, replace or link files in a folder.
constexpr ACCESS_MASK WRITE_ACCESS = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                     DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The groups that hold every user of the machine, and those who are not even users.
bool is_everyone_group(PSID sid) {
  static constexpr std::array<WELL_KNOWN_SID_TYPE, 6> GROUPS{
      WinWorldSid,         WinAuthenticatedUserSid, WinBuiltinUsersSid,
      WinBuiltinGuestsSid, WinAnonymousSid,         WinInteractiveSid};
  for (const WELL_KNOWN_SID_TYPE group : GROUPS) {
    if (IsWellKnownSid(sid, group)) return true;
  }
  return false;
}

bool granted_to_everyone(const std::filesystem::path& folder, ACCESS_MASK access) {
  PACL dacl = nullptr;
  windows::LocalMemory<void> descriptor;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, descriptor.out()) != ERROR_SUCCESS) {
    return false;
  }
  if (dacl == nullptr) return true;  // no access list at all: everyone may do anything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0)
      continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    if ((allowed->Mask & access) != 0 && is_everyone_group(&allowed->SidStart)) return true;
  }
  return false;
}

}  // namespace

void create_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return;
    throw windows::windows_failure(ERROR_DIRECTORY, folder);
  }
  const std::filesystem::path parent = folder.parent_path();
  if (parent != folder && !parent.empty()) create_private_folders(parent);
  windows::LocalMemory<void> descriptor;
  private_descriptor(descriptor);
  SECURITY_ATTRIBUTES security{sizeof security, descriptor.get(), FALSE};
  if (!CreateDirectoryW(folder.c_str(), descriptor.get() ? &security : nullptr)) {
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return;
    throw windows::windows_failure(error, folder);
  }
}

std::optional<OpenFolder> folder_open_to_others(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::path current = std::filesystem::absolute(folder, error);
  if (error) current = folder;
  current = current.lexically_normal();
  if (current.has_relative_path() && current.filename().empty()) current = current.parent_path();
  // The folder itself. Its parents are the user's profile (%LOCALAPPDATA%),
  // which no other user may write to; where a player points it elsewhere,
  // the access lists Windows gives a parent (a volume's root lets everyone
  // make folders, Wine maps a sticky /tmp to full write access for everyone)
  // do not tell whether others may replace what is in it, so they are not judged.
  const DWORD attributes = GetFileAttributesW(current.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
      granted_to_everyone(current, WRITE_ACCESS)) {
    return OpenFolder{current, "is writable by other users"};
  }
  return std::nullopt;
}

}  // namespace dl::platform
