// The Windows side of the support core: folders, files and the environment
// through the system's calls.
#include "tests/support/test_support.h"

#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vyr::test {

TempDir::TempDir() {
  char base[MAX_PATH];
  const DWORD length = ::GetTempPathA(MAX_PATH, base);
  const std::string folder(base, length > 0 && length < MAX_PATH ? length : 0);
  for (unsigned n = ::GetTickCount();; ++n) {
    // Letters, digits and dashes only: the command lines of the scripts
    // that some tests start in it stay plain.
    path_ =
        folder + "vyr-test-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(n);
    if (::CreateDirectoryA(path_.c_str(), nullptr)) break;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& text, int) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

namespace {

std::optional<std::string> Variable(const std::string& name) {
  char value[32768];
  const DWORD length = ::GetEnvironmentVariableA(name.c_str(), value, sizeof value);
  if (length == 0 || length >= sizeof value) return std::nullopt;
  return std::string(value, length);
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), old_(Variable(name_)) {
  Set(value);
}

ScopedEnv::~ScopedEnv() { Set(old_); }

void ScopedEnv::Set(const std::optional<std::string>& value) {
  // The code under test reads either copy: the system's (GetEnvironmentVariable,
  // child processes) or the C runtime's (getenv).
  // The runtime keeps no empty variables: an empty value removes both.
  const bool remove = !value || value->empty();
  ::SetEnvironmentVariableA(name_.c_str(), remove ? nullptr : value->c_str());
  _putenv_s(name_.c_str(), remove ? "" : value->c_str());
}

}  // namespace vyr::test
