// The HTTP probe's rules that both systems share: the URL and the bounds.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "service/monitoring/http_probe.h"

namespace vyr {
namespace {

constexpr int64_t kBoundS = 60;
// Added on top of the request's bound, so the default limit is 60 * 1000 + 5000 = 65000 ms.
constexpr int64_t kMarginMs = 5000;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

std::string BuildProbeUrl(const std::string& host) {
  std::string lower = Lower(host);
  if (lower.find("http://") != std::string::npos) return host;
  if (lower.rfind("https://", 0) == 0) return host;
  return "http://" + host;
}

int64_t HttpProbeBoundMs() {
  int64_t bound_s = kBoundS;
  if (const char* text = std::getenv("VYR_HTTP_PROBE_TIMEOUT_S"); text != nullptr) {
    long value = std::strtol(text, nullptr, 10);
    // Text without a number reads as 0 and is rejected like 61; both leave the bound at 60 s.
    if (value >= 1 && value <= kBoundS) bound_s = value;
  }
  return bound_s * 1000;
}

int64_t HttpProbeLimitMs() { return HttpProbeBoundMs() + kMarginMs; }

}  // namespace vyr
