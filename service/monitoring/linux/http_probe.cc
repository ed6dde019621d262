/*
 * Tells whether a host answers over HTTP by running a separate helper program and reading the
 * status it prints. HttpProbe locates the helper, runs it under a time limit and turns the outcome
 * into a yes or no plus a fault text. The text is for trouble with the helper itself: a host that
 * does not answer, or a cancelled probe, gives false with an empty text.
 */
#include "service/monitoring/http_probe.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"
#include "platform/service_host.h"
#include "service/monitoring/linux/http_probe_helper.h"

namespace vyr {
namespace {

// The helper's exit codes: 0 reachable, 1 another status (both print the
// status), 2 no status (the network's answer, not a fault), 3 it could not
// set itself up. Anything else means the helper is broken.
std::string HelperFault(const ToolResult& result, bool printed_status) {
  if (result.end == ToolResult::End::kSignalled) {
    const int sig = result.signal;
    // The abbreviation comes without its prefix and is null for an unknown number; signal 9 gives
    // "ended by signal 9 (SIGKILL)".
    const char* name = sigabbrev_np(sig);
    return "ended by signal " + std::to_string(sig) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : "");
  }
  if (result.end != ToolResult::End::kExited) return "ended abnormally";
  const int code = result.exit_status;
  if (code == 2) return {};
  if (code == 3) return "could not set itself up (exit code 3)";
  if (code > 3) return "exited with code " + std::to_string(code);
  // Codes 0 and 1 both promise a status, so exit code 1 with the output "abc" is reported here as
  // "gave no status (exit code 1)".
  if (!printed_status) return "gave no status (exit code " + std::to_string(code) + ")";
  return {};
}

}  // namespace

std::string HttpProbeHelperPath() {
  if (const char* path = std::getenv("VYR_HTTP_PROBE"); path != nullptr && *path != '\0') {
    return path;
  }
  const std::string exe = SelfExecutablePath();
  if (exe.empty()) return "vyr_http_probe";
  // The slash is kept: "/opt/x/bin/prog" gives "/opt/x/bin/". Without any slash, npos + 1 wraps to
  // 0 and the folder is empty.
  const std::string folder = exe.substr(0, exe.rfind('/') + 1);
  const std::string beside = folder + "vyr_http_probe";
  if (access(beside.c_str(), F_OK) == 0) return beside;
  // The macro has to be a string literal, as it is joined to the file name at compile time.
  return folder + VYR_HELPER_DIR_FROM_PROGRAM "/vyr_http_probe";
}

std::string HttpProbeUserNote() {
  if (geteuid() != 0 || getpwnam(kHttpProbeUser) != nullptr) return {};
  return std::string("HTTP probe helper runs as nobody: the user ") + kHttpProbeUser +
         " does not exist";
}

std::string HttpProbeNote() { return HttpProbeUserNote(); }

bool RunHttpProbeHelper(const std::string& helper, const std::string& url, int64_t limit_ms,
                        const WakeEvent* wake, int* status, std::string* helper_fault) {
  // Both results are reset before the first return, so a caller never reads values left from an
  // earlier run.
  if (status != nullptr) *status = 0;
  std::string ignored_fault;
  std::string& fault = helper_fault != nullptr ? *helper_fault : ignored_fault;
  fault.clear();
  if (wake != nullptr && wake->Signalled()) return false;
  ToolRun run;
  run.argv = {helper, url};
  run.timeout_ms = std::max<int64_t>(limit_ms, 0);
  run.cancel = wake;
  run.output_limit = 64;  // a status line; anything longer is no status
  const ToolResult result = RunTool(run);
  switch (result.end) {
    case ToolResult::End::kNotStarted:
      fault = std::string("cannot be started: ") + std::strerror(result.error);
      return false;
    case ToolResult::End::kTimedOut:
      // The helper bounds its own request; running past that is its fault.
      fault = "did not end within " + std::to_string(limit_ms) + " ms and was killed";
      return false;
    case ToolResult::End::kCancelled:
      // Being cancelled is the caller's wish and not a failure of the helper, so the fault stays
      // empty.
      return false;
    case ToolResult::End::kExited:
    case ToolResult::End::kSignalled:
      break;
  }

  std::string text = result.output;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  // Exactly three digits are required, so std::stoi cannot throw: "200\n" is trimmed and gives
  // 200, while "20x" leaves the status at 0.
  bool three_digits = text.size() == 3 && std::all_of(text.begin(), text.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  if (status != nullptr && three_digits) *status = std::stoi(text);
  fault = HelperFault(result, three_digits);
  // The exit code and the text must agree: "200" printed with exit code 1 is still false, and so
  // is a 301.
  return result.Succeeded() && (text == "200" || text == "302");
}

bool HttpProbe(const std::string& host, const WakeEvent* wake, std::string* fault) {
  const std::string helper = HttpProbeHelperPath();
  std::string helper_fault;
  // The status is not asked for, as only the yes or no and the fault are passed on.
  const bool ok = RunHttpProbeHelper(helper, BuildProbeUrl(host), HttpProbeLimitMs(), wake, nullptr,
                                     &helper_fault);
  if (fault != nullptr) {
    *fault =
        helper_fault.empty() ? std::string() : "HTTP probe helper " + helper + ": " + helper_fault;
  }
  return ok;
}

}  // namespace vyr
