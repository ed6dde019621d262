#include "platform/system_library.h"

#include <windows.h>

#include <string>

namespace vyr {

SystemLibrary::SystemLibrary(const char* name) {
  char folder[MAX_PATH];
  const UINT length = ::GetSystemDirectoryA(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return;
  const std::string path = std::string(folder, length) + "\\" + name;
  handle_ = ::LoadLibraryA(path.c_str());
}

SystemLibrary::~SystemLibrary() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SystemLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

}  // namespace vyr
