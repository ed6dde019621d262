// Linux only: the helper program that runs the HTTP probe's request without
// root, and how the daemon starts it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wake_event.h"
#include "service/monitoring/http_probe.h"

namespace vyr {

/// Where HttpProbe finds its helper: $VYR_HTTP_PROBE when set, else
/// vyr_http_probe in the folder of the running program when it is there (a
/// build tree), else in the installed helper folder, ../libexec/vyr_lumo
/// from the program's folder.
std::string HttpProbeHelperPath();

/// The system user the helper takes when started as root; the package
/// creates it. Without it the helper takes "nobody", whose other processes
/// could then signal it.
inline constexpr const char* kHttpProbeUser = "_vyr_probe";

/// A line for the daemon's log when the helper will run as "nobody": the
/// daemon runs as root and kHttpProbeUser does not exist. Empty otherwise.
/// HttpProbeNote() on Linux.
std::string HttpProbeUserNote();

/// Runs `helper url` with stdin and stderr on /dev/null and reads the status
/// it prints. True when it exits 0 and printed "200" or "302". Kills the
/// helper (SIGKILL to its process group) after `limit_ms` or when `wake` is
/// signalled, and always reaps it. `status`, when not null, receives the
/// printed status (0 when none). `helper_fault`, when not null, receives why
/// the helper itself failed (it cannot be started, ended by a signal, could
/// not set itself up, exited with a code or output it never gives, overran
/// its limit), or is cleared when it ran as it should, whatever the answer.
/// HttpProbe's `fault` is "HTTP probe helper PATH: " and this text.
bool RunHttpProbeHelper(const std::string& helper, const std::string& url, int64_t limit_ms,
                        const WakeEvent* wake, int* status, std::string* helper_fault = nullptr);

}  // namespace vyr
