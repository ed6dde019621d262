// The log file on Windows: a file opened for writing at its end and shared
// so that an administrator may read, move or delete it while the service
// runs; lines in the ANSI code page with CR LF, the time stamp in the user
// default locale's short date and long time formats.
#include "platform/log_file.h"

#include <windows.h>
#include <winternl.h>

#include <cstdio>

#include "platform/service_host.h"
#include "platform/win/file_security.h"
#include "platform/win/owned_handle.h"
#include "platform/win/system_error.h"
#include "platform/win/wide_text.h"

namespace vyr {
namespace {

HANDLE H(OsHandle handle) { return static_cast<HANDLE>(handle); }

// What tells one file from another: its number on its volume, and its
// creation time, which keeps apart files of two volumes that happen to
// have the same number. The log is checked before every line, so this is
// read from the handle alone: the volume's serial number, which
// GetFileInformationByHandle gives as well, costs under Wine a round trip
// to the mount manager each time.
struct FileIdentity {
  LONGLONG index = 0;
  LONGLONG created = 0;
};

bool ReadIdentity(HANDLE file, FileIdentity* identity) {
  IO_STATUS_BLOCK io{};
  FILE_INTERNAL_INFORMATION internal{};
  if (!NT_SUCCESS(
          ::NtQueryInformationFile(file, &io, &internal, sizeof internal, FileInternalInformation)))
    return false;
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) return false;
  identity->index = internal.IndexNumber.QuadPart;
  identity->created = basic.CreationTime.QuadPart;
  return true;
}

// True when the path's entry shows the open file's creation time, last
// write time and size, read without opening the path (under Wine no round
// trip to the server). Another file put at the name would have to match all
// three (an empty file is never taken for it: two files made within one tick
// of the system's clock may share both times), and the next line written to
// the open file tells the two apart again. False sends the caller to the
// file's identity.
bool LooksLikeTheOpenFile(const std::wstring& path, HANDLE open) {
  WIN32_FILE_ATTRIBUTE_DATA named{};
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &named) ||
      (named.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
      !::GetFileInformationByHandleEx(open, FileBasicInfo, &basic, sizeof basic) ||
      !::GetFileInformationByHandleEx(open, FileStandardInfo, &standard, sizeof standard))
    return false;
  auto ticks = [](const FILETIME& t) {
    return static_cast<LONGLONG>((static_cast<ULONGLONG>(t.dwHighDateTime) << 32) |
                                 t.dwLowDateTime);
  };
  const LONGLONG size = static_cast<LONGLONG>((static_cast<ULONGLONG>(named.nFileSizeHigh) << 32) |
                                              named.nFileSizeLow);
  return size > 0 && ticks(named.ftCreationTime) == basic.CreationTime.QuadPart &&
         ticks(named.ftLastWriteTime) == basic.LastWriteTime.QuadPart &&
         size == standard.EndOfFile.QuadPart;
}

}  // namespace

std::string LocalTimeStamp() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  wchar_t date[128] = {};
  wchar_t time[128] = {};
  if (::GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &now, nullptr, date, 128) == 0)
    date[0] = L'\0';
  if (::GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &now, nullptr, time, 128) == 0) time[0] = L'\0';
  return Narrow(date) + " " + Narrow(time);
}

std::string LocalTimeText(int64_t unix_seconds) {
  // 100 ns steps since 1601.
  const uint64_t ticks = static_cast<uint64_t>(unix_seconds + 11644473600LL) * 10000000ULL;
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME u{}, local{};
  if (!::FileTimeToSystemTime(&utc, &u) || !::SystemTimeToTzSpecificLocalTime(nullptr, &u, &local))
    return "?";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", local.wYear, local.wMonth,
                local.wDay, local.wHour, local.wMinute, local.wSecond);
  return buf;
}

std::string LogLineText(std::string_view stamp, std::string_view message) {
  std::string line;
  line.reserve(stamp.size() + message.size() + 5);
  line.append(stamp).append(" - ").append(message);
  line = Narrow(Wide(line), kAnsiCodePage);
  line.append("\r\n");
  return line;
}

LogFileHandle::OpenResult LogFileHandle::Open(const std::string& path, std::string* why) {
  Close();
  if (path.empty()) {
    if (why != nullptr) *why = "the path is empty";
    return OpenResult::kUnavailable;
  }
  const std::wstring wide = Wide(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return OpenResult::kLink;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return OpenResult::kNotRegular;
  }
  // Not following a link put at the name since; shared for reading, and for
  // moving and deleting, which the next line notices (IsNamedBy). A log it
  // makes gets permissions of its own: it may lie where users may write
  // (C:\ on Windows 7 lets them change what they did not make).
  SecurityDescriptor security(WindowsObjectKind::kUserReadableFile);
  KernelHandle file(::CreateFileW(wide.c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  security.attributes(), OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) {
    if (why != nullptr) *why = SystemErrorText(::GetLastError());
    return OpenResult::kUnavailable;
  }
  // A device name (NUL, COM1, CON) opens as something else than a file.
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(file.get()) != FILE_TYPE_DISK ||
      !::GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
    const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    return link ? OpenResult::kLink : OpenResult::kNotRegular;
  }
  // A junction or a link on the way (a folder above replaced by one)
  // would have sent the lines elsewhere.
  if (!OpenedAsNamed(file.get(), path, nullptr)) return OpenResult::kLink;
  handle_ = file.release();
  return OpenResult::kOpened;
}

void LogFileHandle::Close() {
  if (handle_ == kNoOsHandle) return;
  ::CloseHandle(H(handle_));
  handle_ = kNoOsHandle;
}

bool LogFileHandle::Size(int64_t* size) const {
  LARGE_INTEGER value{};
  if (handle_ == kNoOsHandle || !::GetFileSizeEx(H(handle_), &value)) return false;
  *size = value.QuadPart;
  return true;
}

LogFileHandle::WriteResult LogFileHandle::AppendWhole(std::string_view text) {
  LARGE_INTEGER end{};
  if (handle_ == kNoOsHandle || !::SetFilePointerEx(H(handle_), LARGE_INTEGER{}, &end, FILE_END))
    return WriteResult::kFailed;
  DWORD written = 0;
  const BOOL ok =
      ::WriteFile(H(handle_), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  if (ok && written == text.size()) return WriteResult::kWritten;
  const DWORD error = ok ? ERROR_DISK_FULL : ::GetLastError();
  if (written > 0) {
    // Cut the piece off again; where that fails, end it so the next line
    // starts clean.
    if (!::SetFilePointerEx(H(handle_), end, nullptr, FILE_BEGIN) || !::SetEndOfFile(H(handle_))) {
      DWORD n = 0;
      ::SetFilePointerEx(H(handle_), LARGE_INTEGER{}, nullptr, FILE_END);
      ::WriteFile(H(handle_), "\r\n", 2, &n, nullptr);
    }
  }
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? WriteResult::kDiskFull
                                                                     : WriteResult::kFailed;
}

bool LogFileHandle::Truncate() {
  return handle_ != kNoOsHandle &&
         ::SetFilePointerEx(H(handle_), LARGE_INTEGER{}, nullptr, FILE_BEGIN) &&
         ::SetEndOfFile(H(handle_));
}

bool LogFileHandle::IsNamedBy(const std::string& path) const {
  const std::wstring wide = Wide(path);
  if (handle_ != kNoOsHandle && LooksLikeTheOpenFile(wide, H(handle_))) return true;
  const KernelHandle named(::CreateFileW(
      wide.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!named) {
    const DWORD error = ::GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
  }
  FileIdentity a{}, b{};
  const bool known = ReadIdentity(named.get(), &a) && ReadIdentity(H(handle_), &b);
  if (!known) return true;
  return a.index == b.index && a.created == b.created;
}

// Both with the folders held, so that no link put on the way meanwhile can
// send the deletion or the rename elsewhere; a link at the name itself is
// deleted or renamed, never followed.
bool DeleteFileAt(const std::string& path) {
  const KernelHandle folder(HoldFolderOf(path, nullptr));
  return folder && ::DeleteFileW(Wide(path).c_str()) != 0;
}

bool RenameFileAt(const std::string& from, const std::string& to) {
  const KernelHandle from_folder(HoldFolderOf(from, nullptr));
  const KernelHandle to_folder(HoldFolderOf(to, nullptr));
  return from_folder && to_folder &&
         ::MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// A console or a file takes a line at once; a pipe could block the writer
// when its reader stops reading, so nothing is copied into one. A service
// has no standard error at all.
void StderrMirror::Setup() {
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  const DWORD type = ::GetFileType(err);
  if (type == FILE_TYPE_CHAR || type == FILE_TYPE_DISK) handle_ = err;
}

void StderrMirror::Write(const std::string& line) {
  if (handle_ == kNoOsHandle) return;
  if (Put(line) <= 0) ++dropped_;
}

intptr_t StderrMirror::Put(const std::string& text) {
  DWORD n = 0;
  if (!::WriteFile(H(handle_), text.data(), static_cast<DWORD>(text.size()), &n, nullptr))
    return -1;
  return static_cast<intptr_t>(n);
}

}  // namespace vyr
