// HTTP probe for the connectivity monitor. The request itself runs in the
// helper program vyr_http_probe under an unprivileged user, so that code that
// parses network data never runs inside the root daemon.
#pragma once

#include <cstdint>
#include <string>

#include "platform/wake_event.h"

namespace vyr {

/// The URL that HttpProbe fetches for a check-address host text: the text
/// unchanged when a lower-cased copy holds "http://" anywhere or when it
/// begins with "https://" in any letter case, else "http://" + host.
std::string BuildProbeUrl(const std::string& host);

/// True when one GET of BuildProbeUrl(host) ends with the final status 200 or
/// 302 (redirects followed). Bounded by about 65 s; returns false within about
/// 100 ms when `wake` (may be null) is signalled. The helper is killed and
/// reaped on every path.
/// `helper_fault`, when not null, receives RunHttpProbeHelper's fault text.
bool HttpProbe(const std::string& host, const WakeEvent* wake, std::string* helper_fault = nullptr);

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
std::string HttpProbeUserNote();

/// How long HttpProbe lets the helper run: the helper's own 60 s bound plus a
/// margin of 5 s. Tests shorten the helper's bound with
/// $VYR_HTTP_PROBE_TIMEOUT_S (1 to 60 s); this follows it.
int64_t HttpProbeLimitMs();

/// Runs `helper url` with stdin and stderr on /dev/null and reads the status
/// it prints. True when it exits 0 and printed "200" or "302". Kills the
/// helper (SIGKILL to its process group) after `limit_ms` or when `wake` is
/// signalled, and always reaps it. `status`, when not null, receives the
/// printed status (0 when none). `helper_fault`, when not null, receives why
/// the helper itself failed (it cannot be started, ended by a signal, could
/// not set itself up, exited with a code or output it never gives, overran
/// its limit), or is cleared when it ran as it should, whatever the answer.
bool RunHttpProbeHelper(const std::string& helper, const std::string& url, int64_t limit_ms,
                        const WakeEvent* wake, int* status, std::string* helper_fault = nullptr);

}  // namespace vyr
