// HTTP probe for the connectivity monitor. On Linux the request runs in the
// helper program vyr_http_probe under an unprivileged user, so that code that
// parses network data never runs inside the root daemon (the helper's side
// is in linux/http_probe_helper.h); on Windows it runs in process through the
// system's Internet client library.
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
/// 302 (redirects followed). Bounded by HttpProbeLimitMs(), also when the
/// server takes the connection and never answers; returns false within about
/// 100 ms when `wake` (may be null) is signalled, also when it was signalled
/// before the call.
/// `fault`, when not null, receives a line for the log when the probe itself
/// could not be made on this machine (not the network's answer: a helper
/// that can't be started, a client library that can't be set up), or is
/// cleared.
bool HttpProbe(const std::string& host, const WakeEvent* wake, std::string* fault = nullptr);

/// A line for the log, said once, about how HTTP probes will run on this
/// machine when that needs an administrator's eye; empty when all is as it
/// should be.
std::string HttpProbeNote();

/// The bound of the request itself: 60 s. Tests shorten it with
/// $VYR_HTTP_PROBE_TIMEOUT_S (1 to 60 s).
int64_t HttpProbeBoundMs();

/// How long HttpProbe may take at most: HttpProbeBoundMs() plus a margin of
/// 5 s.
int64_t HttpProbeLimitMs();

}  // namespace vyr
