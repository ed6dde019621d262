#include "platform/board_lock.h"

#include <windows.h>

#include "platform/win/file_security.h"
#include "platform/win/owned_handle.h"
#include "platform/win/system_error.h"
#include "platform/win/wide_text.h"

namespace vyr {

// The file opened for writing with only reading shared: a second opener for
// writing gets a sharing violation until the holder closes it, which the
// system does when the holder ends however it ends. A named mutex would
// belong to the thread that took it, and the window lets go of the board on
// another thread than the one that took it.
BoardLock::Take BoardLock::TryLock(const LockHolder& me, std::string* error) {
  if (held()) return Take::kTaken;
  // Made open to no other account: one that could open it could hold it.
  SecurityDescriptor security(WindowsObjectKind::kPrivateFile);
  KernelHandle file(::CreateFileW(Wide(path_).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ, security.attributes(), OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION || err == ERROR_LOCK_VIOLATION) return Take::kBusy;
    if (error != nullptr) *error = "cannot open " + path_ + ": " + SystemErrorText(err);
    return Take::kFailed;
  }
  const std::string text = HolderText(me);
  DWORD written = 0;
  if (!::SetEndOfFile(file.get()) ||
      !::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
      written != text.size() || !::FlushFileBuffers(file.get())) {
    const DWORD err = ::GetLastError();
    if (error != nullptr) *error = "cannot write " + path_ + ": " + SystemErrorText(err);
    return Take::kFailed;
  }
  handle_ = file.release();
  return Take::kTaken;
}

ProcessId BoardLock::Locker(const std::string&) { return 0; }

void BoardLock::Unlock() {
  if (!held()) return;
  // The text goes first: a reader never names a holder that has let go.
  ::SetFilePointer(handle_, 0, nullptr, FILE_BEGIN);
  ::SetEndOfFile(handle_);
  ::CloseHandle(handle_);
  handle_ = kNoOsHandle;
}

}  // namespace vyr
