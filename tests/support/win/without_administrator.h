// Programs run as an administrator's process runs them under user account
// control before elevation: with this process's token less the rights of
// the Administrators group (kept for denying only). Wine grants every
// process an administrator's token; this is how its tests see a program
// without those rights.
#pragma once

#include <chrono>
#include <string>

namespace vyr::test {

struct RestrictedRun {
  bool started = false;               // false: the token or the process could not be made
  unsigned long status = 0xffffffff;  // the exit status; 0xffffffff: past the limit
  std::string output;                 // standard output and error together
  std::string error;                  // why it did not start
};

/// Runs `command_line` (UTF-8: the program's full path in double quotes, then
/// its arguments) without the Administrators group's rights, to its end or
/// for `limit` at most (then it is ended).
RestrictedRun RunWithoutAdministrator(const std::string& command_line,
                                      std::chrono::milliseconds limit);

}  // namespace vyr::test
