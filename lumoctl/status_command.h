// `vyr_lumoctl status`: what the daemon's status file says, for a person or
// for a machine. Reads the file only: it needs no rights beyond reading it
// and leaves the service and the board alone.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace vyr::cli {

/// Exit statuses of `status`, beside kExitUsage.
inline constexpr int kStatusConnected = 0;   // the service runs, its board is connected
inline constexpr int kStatusNoBoard = 1;     // the service runs without its board
inline constexpr int kStatusNotRunning = 3;  // the service does not run
inline constexpr int kStatusUnknown = 4;     // the status file cannot be read

/// Runs `status` with its options (`args` after the word "status"): the
/// file at `path` printed as it is with --json, else as a few lines for a
/// person.
int RunStatus(const std::vector<std::string>& args, const std::string& path, std::ostream& out,
              std::ostream& err);

/// The status file of this system (see StatusDirectory()).
std::string StatusFilePath();

}  // namespace vyr::cli
