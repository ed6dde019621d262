// The daemon's fixed waits, pauses and bounds in one place. The defaults are
// the product's; a test scales them down to run a scenario in a fraction of
// the time without changing what happens in which order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "device_link/protocol.h"
#include "device_link/receive_thread.h"

namespace vyr {

struct DaemonTimings {
  // The board link.
  /// The transactions with the board: polls, their pauses, attempts.
  LinkProfile link = kServiceLink;
  /// The receive thread's pause before each read.
  uint32_t receive_pause_ms = kServiceReceivePauseMs;

  // Device control thread.
  /// Wait after a port that is not listed, and after each failed open.
  uint32_t port_retry_wait_ms = 5000;
  /// Wait between "reset pc ok" and the PC reset command.
  uint32_t pc_reset_wait_ms = 1000;
  /// Least time between two passes.
  uint64_t device_pass_gap_ms = 50;
  /// How long a pass may take beyond its waits before the thread counts as
  /// stuck (a transaction takes at most about 2.5 s).
  int64_t device_step_allowance_ms = 10000;

  // Monitor thread.
  /// Least time between two passes.
  uint64_t monitor_pass_gap_ms = 100;
  /// As device_step_allowance_ms, beyond a probe's own bound.
  int64_t monitor_step_allowance_ms = 30000;

  // Supervisor.
  /// The main loop's pass while a step has work that a pass repeats.
  uint64_t supervisor_pass_ms = 100;
  /// While the keep-alive is withheld, the threads are looked at this often.
  uint64_t keepalive_recheck_ms = 1000;

  // The stop: how long each thread is given to end, in this order.
  uint32_t control_stop_ms = 5000;
  uint32_t monitor_stop_ms = 2000;
  uint32_t receive_stop_ms = 2000;
  uint32_t supervisor_stop_ms = 2000;

  /// Every wait and pause of the daemon's own divided by `divisor` (at
  /// least 1 ms each). The allowances and the stop's bounds stay: they
  /// cover the board's transactions (see LinkScaledDown) and the probes,
  /// which keep their own pace.
  DaemonTimings ScaledDown(uint32_t divisor) const {
    DaemonTimings t = *this;
    auto scale = [divisor](auto ms) { return std::max<decltype(ms)>(1, ms / divisor); };
    t.port_retry_wait_ms = scale(port_retry_wait_ms);
    t.pc_reset_wait_ms = scale(pc_reset_wait_ms);
    t.device_pass_gap_ms = scale(device_pass_gap_ms);
    t.monitor_pass_gap_ms = scale(monitor_pass_gap_ms);
    t.supervisor_pass_ms = scale(supervisor_pass_ms);
    t.keepalive_recheck_ms = scale(keepalive_recheck_ms);
    return t;
  }

  /// The board's transactions' pauses and waits and the receive thread's
  /// pause divided by `divisor` (at least 1 ms each), and with them the
  /// device step's allowance, which covers a transaction. The stop's bounds
  /// stay: the shorter transactions end well within them. The board must
  /// answer within the shorter poll window.
  DaemonTimings LinkScaledDown(uint32_t divisor) const {
    DaemonTimings t = *this;
    // Only the pauses and waits: the polls and attempts keep their numbers,
    // so that the frames go out and the checks come in the same order.
    for (TransactionProfile* transaction :
         {&t.link.send_command, &t.link.identify, &t.link.read_params, &t.link.write_params,
          &t.link.query_identity}) {
      transaction->poll_pause_ms = std::max(1, transaction->poll_pause_ms / int(divisor));
      // None stays none.
      if (transaction->between_attempts_ms > 0)
        transaction->between_attempts_ms =
            std::max(1, transaction->between_attempts_ms / int(divisor));
    }
    t.receive_pause_ms = std::max<uint32_t>(1, receive_pause_ms / divisor);
    t.device_step_allowance_ms = std::max<int64_t>(1, device_step_allowance_ms / divisor);
    return t;
  }
};

}  // namespace vyr
