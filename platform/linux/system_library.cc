/*
 * Keeps a shared library open for the object's lifetime; looking up a symbol gives null if it
 * failed to open.
 */
#include "platform/system_library.h"

#include <dlfcn.h>

namespace vyr {

SystemLibrary::SystemLibrary(const char* name) : handle_(dlopen(name, RTLD_NOW | RTLD_LOCAL)) {}

SystemLibrary::~SystemLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* SystemLibrary::Symbol(const char* name) const {
  return handle_ == nullptr ? nullptr : dlsym(handle_, name);
}

}  // namespace vyr
