/*
 * Judges, creates and repairs the protected files and folders of the service, and offers small
 * helpers to move and list them. An ObjectRole is mapped to a WindowsObjectKind, from which the
 * security descriptor is built or against which an existing object is judged. Judging and setting
 * permissions both go through OpenObject, so they act on the very object at the path, and a link
 * is seen as a link. Nothing is kept between calls: failures come back as a verdict, a false with
 * an error text, or an empty list.
 */
#include "platform/service_folder.h"

#include <aclapi.h>
#include <windows.h>

#include "platform/file.h"
#include "platform/win/file_security.h"
#include "platform/win/owned_handle.h"
#include "platform/win/system_error.h"
#include "platform/win/wide_text.h"

namespace vyr {
namespace {

WindowsObjectKind KindOf(ObjectRole role) {
  switch (role) {
    case ObjectRole::kServiceFolder:
      return WindowsObjectKind::kStateFolder;
    case ObjectRole::kPrivateFile:
      return WindowsObjectKind::kPrivateFile;
    case ObjectRole::kUserReadableFile:
      return WindowsObjectKind::kUserReadableFile;
  }
  // Reached only for a value outside the enumerators, which is treated as a state folder.
  return WindowsObjectKind::kStateFolder;
}

// The object itself, never what a link there leads to; a folder as well
// as a file.
HANDLE OpenObject(const std::string& path, DWORD access) {
  return ::CreateFileW(
      Wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

void SetError(std::string* error, const std::string& what, DWORD err) {
  if (error != nullptr) *error = what + ": " + SystemErrorText(err);
}

// The descriptor's text without its owner: for an account that may not
// give Administrators an object (no administrator), which then keeps its
// own.
std::string WithoutOwner(const std::string& sddl) {
  // Matches only at position 0, so a text that does not begin with an owner comes back unchanged.
  if (sddl.rfind("O:", 0) != 0) return sddl;
  // A group between owner and DACL goes too: "O:BAG:SYD:P(A;;FA;;;SY)" becomes "D:P(A;;FA;;;SY)".
  const size_t dacl = sddl.find("D:");
  return dacl == std::string::npos ? std::string() : sddl.substr(dacl);
}

}  // namespace

const bool kInstallMakesServiceFolder = true;

TrustJudgement JudgeObjectAt(const std::string& path, ObjectRole role, bool* missing) {
  *missing = false;
  // Attributes and descriptor are both read through this one handle, so they describe the same
  // object even if the path is renamed in between.
  const KernelHandle object(OpenObject(path, READ_CONTROL | FILE_READ_ATTRIBUTES));
  if (!object) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      *missing = true;
      // The judgement is only a default here; callers must look at *missing before they use it.
      // Any other failure to open counts as a refusal, not as absence.
      return {};
    }
    return {TrustVerdict::kRefused, "cannot be looked at: " + SystemErrorText(err)};
  }
  BY_HANDLE_FILE_INFORMATION info{};
  std::string sddl;
  if (!::GetFileInformationByHandle(object.get(), &info) || !ReadObjectSddl(object.get(), &sddl))
    return {TrustVerdict::kRefused, "has permissions that cannot be read"};
  const bool reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return JudgeWindowsObject(sddl, reparse, ProcessAccountSid(), KindOf(role));
}

// The last folder gets its descriptor in the creating call, so it never exists with inherited
// permissions. A folder that is already there makes the call fail; its permissions are not
// touched.
bool MakeServiceFolder(const std::string& dir, std::string* error) {
  const std::string parent = DirName(dir);
  if (parent != dir && !MakeFolders(parent, error)) return false;
  const std::string sddl = WindowsDescriptorSddl(WindowsObjectKind::kStateFolder);
  SecurityDescriptor with_owner(sddl);
  if (::CreateDirectoryW(Wide(dir).c_str(), with_owner.attributes())) return true;
  DWORD err = ::GetLastError();
  // Only a refused owner is worth a second try; if that fails as well, its error is the one
  // reported.
  if (err == ERROR_INVALID_OWNER) {
    SecurityDescriptor own(WithoutOwner(sddl));
    if (::CreateDirectoryW(Wide(dir).c_str(), own.attributes())) return true;
    err = ::GetLastError();
  }
  SetError(error, "cannot create folder " + dir, err);
  return false;
}

bool SetObjectPermissions(const std::string& path, ObjectRole role, std::string* error) {
  KernelHandle object(
      OpenObject(path, READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES));
  // The right to change the owner may be denied where changing the DACL is allowed. With this
  // lesser handle the owner step below fails and the DACL is set alone.
  if (!object) object.reset(OpenObject(path, READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES));
  if (!object) {
    SetError(error, "cannot open " + path, ::GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(object.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (error != nullptr) *error = path + " is a link";
    return false;
  }
  const SecurityDescriptor wanted(KindOf(role));
  // Both pointers lead into the descriptor held by wanted, which must outlive the SetSecurityInfo
  // calls.
  PACL dacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  PSID owner = nullptr;
  if (!wanted.valid() || !::GetSecurityDescriptorDacl(wanted.get(), &present, &dacl, &defaulted) ||
      !::GetSecurityDescriptorOwner(wanted.get(), &owner, &defaulted)) {
    SetError(error, "cannot build the permissions for " + path, ::GetLastError());
    return false;
  }
  // The protected flag keeps entries of the parent folder from being inherited into the new DACL.
  const SECURITY_INFORMATION dacl_only =
      DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
  DWORD err = ERROR_SUCCESS;
  if (owner != nullptr)
    err = ::SetSecurityInfo(object.get(), SE_FILE_OBJECT, dacl_only | OWNER_SECURITY_INFORMATION,
                            owner, nullptr, dacl, nullptr);
  // Without the right to give Administrators the object, it keeps its owner
  // (one the judge trusts already).
  if (owner == nullptr || err != ERROR_SUCCESS)
    err =
        ::SetSecurityInfo(object.get(), SE_FILE_OBJECT, dacl_only, nullptr, nullptr, dacl, nullptr);
  // SetSecurityInfo returns its error code directly, so err is reported here rather than
  // GetLastError.
  if (err != ERROR_SUCCESS) {
    SetError(error, "cannot set the permissions of " + path, err);
    return false;
  }
  return true;
}

bool MoveAside(const std::string& from, const std::string& to, std::string* error) {
  // A rename moves a link itself, never what it leads to; without
  // MOVEFILE_REPLACE_EXISTING it replaces nothing.
  if (!::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), 0)) {
    SetError(error, "cannot rename " + from + " to " + to, ::GetLastError());
    return false;
  }
  return true;
}

// A junction or symbolic link to a folder gives false, as does a path whose attributes cannot be
// read.
bool IsFolderAt(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A folder that is missing or cannot be opened gives the same empty list as one without entries.
// Names come in the file system's order, unsorted.
std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  const HANDLE find = ::FindFirstFileExW(Wide(dir + "\\*").c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return names;
  // FindFirstFileExW has already filled in the first entry, so it is handled before the next one
  // is fetched.
  do {
    const std::string name = Narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileW(find, &found));
  ::FindClose(find);
  return names;
}

}  // namespace vyr
