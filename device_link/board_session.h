// One connection with the watchdog board: the port, its receive thread and the
// protocol link over them, used synchronously by the one thread that talks to
// the board (the daemon's device thread, the window's device thread, the port
// search, the command-line tool).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "device_link/com_port.h"
#include "device_link/protocol.h"
#include "device_link/receive_thread.h"

namespace vyr {

/// The board's single commands, as the test menu and the command-line tool
/// offer them and as the daemon sends them.
enum class BoardCommand { kModemReset, kTimerInit, kTimerStop, kTimerReset, kPcReset };

/// Every BoardCommand, in the test menu's order.
inline constexpr BoardCommand kBoardCommands[] = {
    BoardCommand::kModemReset, BoardCommand::kTimerInit, BoardCommand::kTimerStop,
    BoardCommand::kTimerReset, BoardCommand::kPcReset};

/// The command's code on the wire (CMD_MODEM_RESET, ...).
uint8_t CommandCode(BoardCommand command);

/// A session on one port at a time. All calls but Stop() and ClearStop()
/// belong to the owning thread. Transactions of a stop-aware profile end,
/// and their waits are cut short, once Stop() is called or the deadline has
/// passed; the others (the daemon's) always run to their end.
class BoardSession {
 public:
  BoardSession(const LinkProfile& profile, uint32_t receive_pause_ms);
  BoardSession(const BoardSession&) = delete;
  BoardSession& operator=(const BoardSession&) = delete;
  /// Closes the session.
  ~BoardSession();

  /// Closes what is open, then opens the port `name` and starts a receive
  /// thread on it. False (closed) when the port cannot be opened, with why
  /// in *why, or when no thread can be started (kOther).
  bool Open(const std::string& name, PortOpenError* why = nullptr);

  /// Stops the receive thread (it ends within one pause plus one read) and
  /// closes the port; nothing when closed.
  void Close();
  /// As Close(), waiting at most timeout_ms for the receive thread; false,
  /// with the thread left running and the port open, when it did not end.
  bool CloseWithin(uint32_t timeout_ms);

  bool IsOpen() const { return port_.IsOpen(); }
  /// True once the open port's device went away (see TComPort::LineLost):
  /// every transaction fails at once until the next Open.
  bool LineLost() const { return port_.LineLost(); }

  /// The board's identification (see Link::IdentifyDevice).
  bool Identify(std::string* reply = nullptr, int* device_support = nullptr);
  /// One identification exchange; the reply as text, empty when none came.
  std::string QueryIdentity();
  bool ReadParams(DeviceParameters* out);
  bool WriteParams(const DeviceParameters& params);
  /// Sends one command; true when the board acknowledged it.
  bool Send(BoardCommand command);
  /// As Send(), whatever the profile ended (unacknowledged) once
  /// MonotonicMs() reaches `deadline_ms`; the first frame always goes out.
  /// For a transaction that must fit in a bound (the daemon's stop).
  bool SendBefore(BoardCommand command, uint64_t deadline_ms);

  /// Ends the transaction in progress and every later one of a stop-aware
  /// profile, and wakes Sleep(); from any thread. Stays in force until
  /// ClearStop().
  void Stop();
  void ClearStop();
  bool Stopped() const;

  /// After MonotonicMs() reaches `deadline_ms` the session counts as stopped
  /// until the deadline is cleared (0): bounds a caller's synchronous wait.
  void SetDeadline(uint64_t deadline_ms);

  /// Sleeps up to ms; returns early (false) once stopped.
  bool Sleep(uint32_t ms);

 private:
  TComPort port_;
  ReplySlot slot_;
  const uint32_t receive_pause_ms_;
  std::unique_ptr<TComRcvThread> receiver_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> deadline_ms_{0};
  std::mutex wait_mutex_;
  std::condition_variable wait_cv_;
  Link link_;
  // The profile with every transaction ending at the session's stop or
  // deadline, for SendBefore.
  const LinkProfile bounded_profile_;
  Link bounded_link_;
};

/// The rule by which a parameter record read from the board is believed: it
/// equals the record of the read before it. A read that failed is no read.
class ReadAgreement {
 public:
  enum class Verdict {
    kFirst,    // no read before it
    kAgrees,   // the same record as the read before: believed
    kDiffers,  // another record than the read before
  };
  /// Takes one read's record and compares it with the one before.
  Verdict Take(const DeviceParameters& read);

 private:
  std::optional<DeviceParameters> last_;
};

/// Reads the board's parameters until two reads in a row give the same
/// record (ReadAgreement), at most `max_reads` reads (failed ones included),
/// 50 ms apart: a record from a noisy line is never used. Before each read `go_on`, when
/// given, may end the reads (a thread asked to stop). False when none agreed,
/// or the session was stopped or `go_on` said no first.
bool ReadAgreedParams(BoardSession& session, DeviceParameters* out, int max_reads = 6,
                      const std::function<bool()>& go_on = {});

}  // namespace vyr
