/*
 * Builds security descriptors from SDDL text, reads an open object's owner and access list back as
 * such text, and checks that an open handle stands for the path that was asked for. That check
 * compares the handle's final path, as the system reports it, with the requested path after both
 * are brought to one form: absolute, with long folder names and no long-path prefix. HoldFolderOf
 * applies it to the folder of a file and hands back the open folder.
 */
#include "platform/win/file_security.h"

#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/win/owned_handle.h"
#include "platform/win/wide_text.h"

namespace vyr {
namespace {

// "\\?\C:\x" -> "C:\x", "\\?\UNC\server\share" -> "\\server\share".
std::wstring WithoutLongPrefix(std::wstring path) {
  // Tested first because the shorter prefix matches these paths too and would leave
  // "UNC\server\share". Position 7 is the backslash after "UNC", and the one put before it
  // completes "\\server".
  if (path.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\" + path.substr(7);
  if (path.rfind(L"\\\\?\\", 0) == 0) return path.substr(4);
  return path;
}

std::wstring FullPath(const std::wstring& path) {
  // Asked with no buffer, the system returns the length including the NUL; the second call returns
  // it without. "C:\x" gives 5, then 4. If the path has outgrown the buffer in between, the result
  // is empty and matches no file.
  const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  const DWORD m = ::GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  full.resize(m < n ? m : 0);
  return full;
}

// The folders of `path` with their short (8.3) names written long, as a
// final path shows them; the file's own name as given.
std::wstring LongFolders(const std::wstring& path) {
  const size_t slash = path.find_last_of(L"\\/");
  // A drive's root ("C:\x") has no short names to write long.
  if (slash == std::wstring::npos || slash <= 2) return path;
  const std::wstring folder = path.substr(0, slash);
  const DWORD n = ::GetLongPathNameW(folder.c_str(), nullptr, 0);
  // When the folder cannot be looked up the path stays as given, and the later comparison decides.
  if (n == 0) return path;
  std::wstring long_folder(n, L'\0');
  const DWORD m = ::GetLongPathNameW(folder.c_str(), long_folder.data(), n);
  if (m == 0 || m >= n) return path;
  long_folder.resize(m);
  return long_folder + path.substr(slash);
}

// Ignores case by the system's own table, independent of the user's locale.
bool SameName(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

SecurityDescriptor::SecurityDescriptor(const std::string& sddl) {
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(sddl).c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr))
    descriptor_ = nullptr;
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

SecurityDescriptor::~SecurityDescriptor() {
  if (descriptor_ != nullptr) ::LocalFree(descriptor_);
}

// The result points into this object, which must therefore outlive the call it is passed to.
SECURITY_ATTRIBUTES* SecurityDescriptor::attributes() {
  return descriptor_ != nullptr ? &attributes_ : nullptr;
}

// The account's SID in text form, such as "S-1-5-18" for the local system account, or an empty
// string on failure. It is read from the process token, so a thread's impersonation does not
// change it.
std::string ProcessAccountSid() {
  KernelHandle token;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.receive())) return {};
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  // The SID returned in this buffer is a pointer into the same buffer, which must live until the
  // text has been made.
  std::vector<BYTE> buf(size);
  if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size))
    return {};
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
    return {};
  const std::string sid = Narrow(text);
  ::LocalFree(text);
  return sid;
}

// The handle needs READ_CONTROL access. On failure `sddl` is left as it was.
bool ReadObjectSddl(HANDLE handle, std::string* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, what, nullptr, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
    return false;
  LPWSTR text = nullptr;
  const bool ok = ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, what, &text, nullptr);
  ::LocalFree(descriptor);
  if (!ok) return false;
  *sddl = Narrow(text);
  ::LocalFree(text);
  return true;
}

bool OpenedAsNamed(HANDLE handle, const std::string& path, std::string* why) {
  wchar_t small[MAX_PATH + 1];
  std::wstring final_path;
  DWORD n = ::GetFinalPathNameByHandleW(handle, small, MAX_PATH + 1,
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // A result above MAX_PATH is the size needed, NUL included, and not a length. A path of 300
  // characters gives 301 here, then 300 from the second call. Failure gives 0 and so an empty
  // path.
  if (n > MAX_PATH) {
    final_path.resize(n);
    n = ::GetFinalPathNameByHandleW(handle, final_path.data(), n,
                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    final_path.resize(n < final_path.size() ? n : 0);
  } else {
    final_path.assign(small, n);
  }
  if (final_path.empty()) {
    // No name the system can give (a device): not a file under that path.
    if (why != nullptr) *why = "it is not a file on a disk";
    return false;
  }
  final_path = WithoutLongPrefix(final_path);
  const std::wstring intended = WithoutLongPrefix(LongFolders(FullPath(Wide(path))));
  if (SameName(final_path, intended)) return true;
  if (why != nullptr) *why = "it is reached through a link, at " + Narrow(final_path);
  return false;
}

// On success the caller owns the returned handle and must close it; otherwise the result is
// INVALID_HANDLE_VALUE.
HANDLE HoldFolderOf(const std::string& path, std::string* why) {
  const std::wstring full = FullPath(Wide(path));
  const size_t slash = full.find_last_of(L"\\/");
  if (slash == std::wstring::npos) {
    if (why != nullptr) *why = "it lies in no folder";
    return INVALID_HANDLE_VALUE;
  }
  // "C:\" keeps its separator: "C:" is drive C's current folder.
  std::wstring folder = full.substr(0, slash);
  if (folder.size() == 2 && folder[1] == L':') folder += L'\\';
  // Backup semantics are required to open a folder at all. The reparse flag opens a link itself,
  // so that the attribute test below can see it.
  KernelHandle held(::CreateFileW(
      folder.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!held) {
    if (why != nullptr) *why = "its folder cannot be opened";
    return INVALID_HANDLE_VALUE;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(held.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (why != nullptr) *why = "its folder is a link";
    return INVALID_HANDLE_VALUE;
  }
  // The attribute test covers only the last folder; this one finds links higher up the path.
  if (!OpenedAsNamed(held.get(), Narrow(folder), why)) return INVALID_HANDLE_VALUE;
  return held.release();
}

}  // namespace vyr
