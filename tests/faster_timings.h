// The daemon on a clock kFaster times faster than the product's, its board
// link included, for the scenarios that would otherwise wait out the
// product's timings: a silent board's identification takes 500 ms instead
// of 2.5 s, in the same steps. The divisor stays small enough for the
// simulator to answer within the shorter poll window (100 ms, against its
// own 20 ms burst gap and the receive thread's 10 ms pause).
#pragma once

#include <cstdint>

#include "service/timings.h"

namespace vyr::test {

inline constexpr uint32_t kFaster = 5;

inline DaemonTimings FasterTimings() {
  return DaemonTimings{}.ScaledDown(kFaster).LinkScaledDown(kFaster);
}

}  // namespace vyr::test
