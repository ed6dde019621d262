// A library of the system, loaded at run time for as long as the object
// lives: for functions that only some systems have, or that a program needs
// too seldom to keep the library mapped.
#pragma once

namespace vyr {

class SystemLibrary {
 public:
  /// Loads `name`: on Linux a shared object name as the loader finds it
  /// ("libsystemd.so.0"); on Windows a DLL from the system folder only
  /// ("rasapi32.dll"), never from the program's or the current folder.
  explicit SystemLibrary(const char* name);
  ~SystemLibrary();
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }

  /// Sets `function` to the library's function `name`; false, with
  /// `function` null, when the library or the function is missing.
  template <typename F>
  bool Find(F& function, const char* name) const {
    function = reinterpret_cast<F>(Symbol(name));
    return function != nullptr;
  }

 private:
  void* Symbol(const char* name) const;

  void* handle_ = nullptr;
};

}  // namespace vyr
