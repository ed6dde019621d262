// The wait for the file write lock, the same on every system over each
// system's single try.
#include "platform/file.h"

#include <chrono>
#include <thread>

namespace vyr {
namespace {

constexpr auto kLockTimeout = std::chrono::seconds(10);
constexpr auto kLockRetry = std::chrono::milliseconds(5);

}  // namespace

bool FileWriteLock::Acquire(const std::string& path, std::string* error) {
  const std::string lock_path = path + ".lock";
  if (!OpenLockFile(lock_path, error)) return false;
  const auto deadline = std::chrono::steady_clock::now() + kLockTimeout;
  for (;;) {
    switch (TryLock(lock_path, error)) {
      case Try::kTaken:
        return true;
      case Try::kFailed:
        return false;
      case Try::kBusy:
        break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      if (error != nullptr)
        *error = "cannot lock " + lock_path + ": held by another process too long";
      return false;
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

}  // namespace vyr
