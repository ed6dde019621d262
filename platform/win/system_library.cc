/*
 * Loads a DLL from the system directory for as long as the object lives and looks up its
 * functions.
 */
#include "platform/system_library.h"

#include <windows.h>

#include <string>

#include "platform/win/wide_text.h"

namespace vyr {

SystemLibrary::SystemLibrary(const char* name) {
  wchar_t folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
  // A length of MAX_PATH or more means the folder did not fit.
  if (length == 0 || length >= MAX_PATH) return;
  // The full path keeps the loader from searching other folders.
  const std::wstring path = std::wstring(folder, length) + L"\\" + Wide(name);
  handle_ = ::LoadLibraryW(path.c_str());
}

SystemLibrary::~SystemLibrary() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SystemLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace vyr
