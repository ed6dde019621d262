// The connectivity and program monitor thread, and its reset policy.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/thread.h"
#include "platform/wake_event.h"
#include "service/control_thread.h"
#include "service/heartbeat.h"
#include "service/timings.h"
#include "settings/settings.h"

namespace vyr {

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
  /// A PC reset was due but the budget had none left: a modem reset is
  /// asked for in its place when reset_modem is on, else nothing.
  bool pc_reset_withheld = false;
};

/// Applies one connectivity cycle's outcome to the counters and tells which
/// requests to raise; only a failed cycle can raise one. `previous_check_ok`
/// is the outcome of the cycle before (true before the first). A modem reset
/// is counted whether or not the request can be delivered. With
/// `pc_reset_allowed` false (the PC reset budget is spent) a PC reset that
/// is due is withheld; the escalation still ends (the modem-reset count
/// returns to 0).
ResetDecision ApplyResetPolicy(bool cycle_ok, bool previous_check_ok, const TParamRec& settings,
                               ResetPolicyState* state, bool pc_reset_allowed = true);

/// Interval in ms between two events of a period in seconds; a period of 0
/// or less makes every pass due.
int64_t PeriodMs(int32_t seconds);

/// Probes the check addresses at their periods, counts failures, raises
/// reset requests on the device control thread (`device`, when there is
/// one), says after a failed cycle that the connection is lost
/// (`connection_lost`), and keeps the supervised program running. Reports
/// cycles, requests with their cause and program checks to `record` (when
/// given), whose PC reset budget may withhold a PC reset.
class TOSMonitorThread : public Thread {
 public:
  TOSMonitorThread(const TParamRec& settings, ResetRequests* device,
                   std::function<void()> connection_lost, const DaemonTimings& timings,
                   DaemonRecord* record = nullptr);

  /// Beats at every pass, before every probe and before every wait; a
  /// probe's beat covers the probe's own bound, a wait's beat the wait.
  Heartbeat heartbeat;

 protected:
  void Execute() override;
  void OnTerminate() override { wake_.Signal(); }

 private:
  void ConnectivityCycle();
  void ProgramCheck();
  bool Probe(const std::string& entry);
  std::string ChecksText(int32_t count) const;

  const TParamRec& settings_;
  ResetRequests* const device_;
  const std::function<void()> connection_lost_;
  const DaemonTimings& timings_;
  DaemonRecord* const record_;
  // The last cycle's outcome; true before the first.
  bool check_ok_ = true;
  WakeEvent wake_;
  ResetPolicyState policy_;
  int32_t failed_in_row_ = 0;
  // The last result of each check address: "ok", "fail" or "-" (not yet
  // probed).
  std::vector<std::string> last_results_;
  std::set<std::string> reported_helper_faults_;
};

}  // namespace vyr
