// Windows: a handle that its owner closes once, when the owner goes. One
// template, with the system's kernel objects and the service control
// manager's handles as its two kinds.
#pragma once

#include <windows.h>

#include <utility>

namespace vyr {

/// Owns one handle of the kind `Kind` names (its type, whether a value
/// names an object, how it is closed) and closes it when destroyed or given
/// another; moved, never copied.
template <typename Kind>
class OwnedHandle {
 public:
  using Handle = typename Kind::Handle;

  OwnedHandle() = default;
  /// Takes `handle`, which may name nothing (null, or for a file
  /// INVALID_HANDLE_VALUE).
  explicit OwnedHandle(Handle handle) : handle_(handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : handle_(other.release()) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  /// The handle, still owned.
  Handle get() const { return handle_; }
  /// True when it names an object.
  explicit operator bool() const { return Kind::Names(handle_); }

  /// Closes what is owned and takes `handle` instead.
  void reset(Handle handle = Handle()) {
    if (Kind::Names(handle_)) Kind::Close(handle_);
    handle_ = handle;
  }
  /// Hands the handle over to the caller, who closes it from now on.
  Handle release() { return std::exchange(handle_, Handle()); }
  /// Closes what is owned and gives the place a call writes a new handle
  /// to (an "out" argument), which is owned from then on.
  Handle* receive() {
    reset();
    return &handle_;
  }

 private:
  Handle handle_ = Handle();
};

/// A kernel object's handle (a file, an event, a process, a thread, a token,
/// a snapshot), closed by CloseHandle.
struct KernelObjectKind {
  using Handle = HANDLE;
  static bool Names(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void Close(HANDLE handle) { ::CloseHandle(handle); }
};
using KernelHandle = OwnedHandle<KernelObjectKind>;

/// A handle of the service control manager or of one of its services,
/// closed by CloseServiceHandle.
struct ServiceManagerKind {
  using Handle = SC_HANDLE;
  static bool Names(SC_HANDLE handle) { return handle != nullptr; }
  static void Close(SC_HANDLE handle) { ::CloseServiceHandle(handle); }
};
using ServiceHandle = OwnedHandle<ServiceManagerKind>;

/// The two handles of a process just made (PROCESS_INFORMATION), owned.
struct OwnedProcess {
  KernelHandle process;
  KernelHandle thread;
  /// Takes the handles `created` holds.
  explicit OwnedProcess(const PROCESS_INFORMATION& created)
      : process(created.hProcess), thread(created.hThread) {}
};

}  // namespace vyr
