// The connectivity and program monitor thread, and its reset policy.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "platform/thread.h"
#include "platform/wake_event.h"
#include "service/heartbeat.h"

namespace vyr {

struct TParamRec;

/// How a check-address entry is probed.
struct CheckEntry {
  enum Kind { kHttp, kIcmp } kind;
  std::string host;
};

/// Reads an entry positionally: characters 1-4 are the kind ("HTTP" or
/// "ICMP", exact case), the host starts at character 8. Any other kind is
/// an ICMP probe of the whole entry text.
CheckEntry ParseCheckEntry(const std::string& entry);

/// Counters of the reset policy, zero when the monitor starts.
struct ResetPolicyState {
  int32_t fail_count = 0;
  int32_t modem_reset_count = 0;
};

struct ResetDecision {
  bool modem_reset = false;
  bool pc_reset = false;
};

/// Applies one connectivity cycle's outcome to the counters and tells which
/// requests to raise; only a failed cycle can raise one. `previous_check_ok`
/// is the outcome of the cycle before (true before the first). A modem reset
/// is counted whether or not the request can be delivered.
ResetDecision ApplyResetPolicy(bool cycle_ok, bool previous_check_ok, const TParamRec& settings,
                               ResetPolicyState* state);

/// Interval in ms between two events of a period in seconds; a period of 0
/// or less makes every pass due.
int64_t PeriodMs(int32_t seconds);

/// Probes the check addresses at their periods, counts failures, raises
/// reset requests on the device control thread, clears connection_up after
/// a failed cycle, and keeps the supervised program running.
class TOSMonitorThread : public Thread {
 public:
  /// Beats at every pass, before every probe and before every wait; a
  /// probe's beat covers the probe's own bound, a wait's beat the wait.
  static constexpr int64_t kStepAllowanceMs = 30000;
  Heartbeat heartbeat{kStepAllowanceMs};

 protected:
  void Execute() override;
  void OnTerminate() override { wake_.Signal(); }

 private:
  void ConnectivityCycle();
  void ProgramCheck();
  bool Probe(const std::string& entry);

  WakeEvent wake_;
  ResetPolicyState policy_;
  std::set<std::string> reported_helper_faults_;
};

}  // namespace vyr
