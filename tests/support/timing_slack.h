// How much longer than on the machine itself the tests' time limits let the
// code take: the factor in VYR_TIMING_SLACK (scripts/i386-emulation sets it
// for code that runs emulated), 1 where it is unset. Header only, so that
// the Windows tests take it too.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace vyr::test {

/// The factor from VYR_TIMING_SLACK, read once; at least 1.
inline double TimingSlack() {
  static const double slack = [] {
    const char* text = std::getenv("VYR_TIMING_SLACK");
    const double value = text == nullptr ? 1.0 : std::strtod(text, nullptr);
    return value > 1.0 ? value : 1.0;
  }();
  return slack;
}

/// A time limit of `ms` milliseconds stretched by TimingSlack(): for limits
/// on how long the code may take, never for how long it must wait.
inline uint64_t SlackMs(uint64_t ms) { return uint64_t(double(ms) * TimingSlack()); }

}  // namespace vyr::test
