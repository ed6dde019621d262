// What the lock file says of its holder, the same on every system.
#include <cstdio>

#include "platform/board_lock.h"
#include "platform/file.h"

namespace vyr {

std::string BoardLock::HolderText(const LockHolder& holder) {
  return std::to_string(holder.pid) + " " + std::to_string(holder.since) + " " + holder.program +
         "\n";
}

// An empty or half-written line gives false and leaves *holder as it was, since the fields are set
// only after both numbers parse.
bool BoardLock::ReadHolder(const std::string& path, LockHolder* holder) {
  const auto text = ReadFile(path);
  if (!text) return false;
  unsigned long long pid = 0, since = 0;
  int used = 0;
  // %n is not counted in the result, so 2 means both numbers were read.
  if (std::sscanf(text->c_str(), "%llu %llu %n", &pid, &since, &used) != 2 || pid == 0)
    return false;
  holder->pid = static_cast<ProcessId>(pid);
  holder->since = since;
  // For "1234 1700000000 vyr_lumoctl show" `used` is 16, where the program begins; its own spaces
  // survive.
  holder->program = text->substr(static_cast<size_t>(used));
  while (!holder->program.empty() &&
         (holder->program.back() == '\n' || holder->program.back() == '\r'))
    holder->program.pop_back();
  return true;
}

}  // namespace vyr
