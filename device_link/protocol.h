// The board's wire protocol: command frames "VYR" + code (+ a 7-byte parameter
// record), replies delimited by time (one burst each), and the one
// transaction pattern that both programs run with their own timings.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device_link/byte_port.h"
#include "device_link/receive_thread.h"

namespace vyr {

inline constexpr uint8_t CMD_IDENTIFY = 0x01;
inline constexpr uint8_t CMD_MODEM_RESET = 0x02;
inline constexpr uint8_t CMD_TIMER_INIT = 0x03;
inline constexpr uint8_t CMD_TIMER_STOP = 0x04;
inline constexpr uint8_t CMD_TIMER_RESET = 0x05;
inline constexpr uint8_t CMD_WRITE_PARAMS = 0x30;
inline constexpr uint8_t CMD_PC_RESET = 0xAE;
inline constexpr uint8_t CMD_READ_PARAMS = 0xB1;

inline constexpr uint8_t kAckByte = 'Z';
inline constexpr int32_t kParamRecordSize = 7;
inline constexpr uint16_t kNoAutoStart = 0xFFFF;

/// The board's own timing parameters.
struct DeviceParameters {
  int32_t watchdog_period_s = 0;    // 1..65535
  int32_t modem_reset_width_s = 0;  // 0..255
  int32_t pc_reset_width_30ms = 0;  // 0..255, units of 30 ms
  int32_t start_delay_s = 0;        // 0..65534, or kNoAutoStart
  bool modem_reset_with_pc = false;

  bool operator==(const DeviceParameters&) const = default;
};

/// The record on the wire: start delay and period high byte first, PC width,
/// modem width, flags (bit 0: modem_reset_with_pc). Only the low 16 or 8 bits
/// of each field are taken.
std::array<uint8_t, kParamRecordSize> EncodeParams(const DeviceParameters& params);

/// Decodes a reply that is exactly kParamRecordSize bytes; false (out left
/// alone) for any other length.
bool DecodeParams(const uint8_t* reply, int32_t length, DeviceParameters* out);

/// "VYR" + code; for CMD_WRITE_PARAMS followed by EncodeParams(params).
std::vector<uint8_t> BuildFrame(uint8_t code, const DeviceParameters& params = {});

/// Exactly the one byte 'Z'.
bool IsAck(const uint8_t* reply, int32_t length);

/// "VYR Lumo " and at least 14 bytes, or (with accept_kestrova) "VYR Kestrova "
/// and at least 18 bytes.
bool IsIdentification(const uint8_t* reply, int32_t length, bool accept_kestrova);

/// What a board supports, from its identification (the values are those the
/// configuration program shows and stores).
inline constexpr int kDeviceSupportNoParams = 1;  ///< a version whose parameters are not supported
inline constexpr int kDeviceSupportFull = 2;      ///< parameters can be read and written

/// For an accepted identification: kDeviceSupportNoParams when byte 10 is
/// '0' and byte 12 is '1', else kDeviceSupportFull.
int DeviceSupportOf(const uint8_t* reply, int32_t length);

/// True when the board that sent the accepted identification `reply` reports
/// its timing parameters: a VYR Lumo of a version with kDeviceSupportFull.
/// A VYR Kestrova is never asked.
bool ReportsParams(const std::string& reply);

/// The longest life message period, in ms, that feeds a board whose watchdog
/// period is `watchdog_period_s` (> 0) at least three times per period: a
/// third of the period, rounded down (1 -> 333, 60 -> 20000, 65535 ->
/// 21845000).
int64_t LongestLifePeriodMs(int32_t watchdog_period_s);

/// How one kind of transaction polls and repeats.
struct TransactionProfile {
  int polls;                // reply checks per attempt
  int poll_pause_ms;        // sleep per check that finds the slot empty
  int attempts;             // frames sent at most
  int between_attempts_ms;  // wait after each failed attempt, also the last
  bool stop_aware;          // the stop request ends the transaction and its waits
  bool accept_kestrova;     // identification: take the other model as well
};

/// The timings of one program, per transaction.
struct LinkProfile {
  TransactionProfile send_command;
  TransactionProfile identify;
  TransactionProfile read_params;
  TransactionProfile write_params;
  TransactionProfile query_identity;
};

/// The service: 10 polls of 50 ms, 5 attempts, deaf to the stop request.
inline constexpr LinkProfile kServiceLink{
    .send_command = {.polls = 10,
                     .poll_pause_ms = 50,
                     .attempts = 5,
                     .between_attempts_ms = 0,
                     .stop_aware = false,
                     .accept_kestrova = true},
    .identify = {.polls = 10,
                 .poll_pause_ms = 50,
                 .attempts = 5,
                 .between_attempts_ms = 0,
                 .stop_aware = false,
                 .accept_kestrova = true},
    .read_params = {.polls = 10,
                    .poll_pause_ms = 50,
                    .attempts = 5,
                    .between_attempts_ms = 0,
                    .stop_aware = false,
                    .accept_kestrova = true},
    .write_params = {.polls = 20,
                     .poll_pause_ms = 50,
                     .attempts = 5,
                     .between_attempts_ms = 0,
                     .stop_aware = false,
                     .accept_kestrova = true},
    .query_identity = {.polls = 10,
                       .poll_pause_ms = 50,
                       .attempts = 1,
                       .between_attempts_ms = 0,
                       .stop_aware = false,
                       .accept_kestrova = true},
};

/// The configuration program: stop-aware; identifies only its own model,
/// slowly, with a 1 s wait after each failed attempt; the port search's one
/// exchange takes either model.
inline constexpr LinkProfile kConfigLink{
    .send_command = {.polls = 10,
                     .poll_pause_ms = 50,
                     .attempts = 5,
                     .between_attempts_ms = 0,
                     .stop_aware = true,
                     .accept_kestrova = false},
    .identify = {.polls = 10,
                 .poll_pause_ms = 150,
                 .attempts = 5,
                 .between_attempts_ms = 1000,
                 .stop_aware = true,
                 .accept_kestrova = false},
    .read_params = {.polls = 10,
                    .poll_pause_ms = 50,
                    .attempts = 5,
                    .between_attempts_ms = 0,
                    .stop_aware = true,
                    .accept_kestrova = false},
    .write_params = {.polls = 20,
                     .poll_pause_ms = 50,
                     .attempts = 5,
                     .between_attempts_ms = 0,
                     .stop_aware = true,
                     .accept_kestrova = false},
    .query_identity = {.polls = 10,
                       .poll_pause_ms = 50,
                       .attempts = 1,
                       .between_attempts_ms = 0,
                       .stop_aware = true,
                       .accept_kestrova = true},
};

/// How a link's owner waits: `stop_requested` is asked before each attempt
/// and during waits of stop-aware transactions; `sleep` sleeps up to the given
/// ms and may return early on a stop request (a thread's own Sleep). Either
/// may be empty: never stopped, and a plain sleep.
struct LinkWaits {
  std::function<bool()> stop_requested;
  std::function<void(uint32_t ms)> sleep;
};

/// The transactions on one port and reply slot, run by the one thread that
/// owns the port. A transaction entered while another runs on the same link
/// fails at once and sends nothing; one on a port whose line is lost
/// (BytePort::LineLost) fails as soon as that is seen. After a success the awaited reply stays
/// in the slot (reply_ready set) until the next transaction starts.
class Link {
 public:
  Link(BytePort& port, ReplySlot& slot, const LinkProfile& profile, LinkWaits waits = {});
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  /// Sends code; true when acknowledged.
  bool SendCommand(uint8_t code);

  /// Sends CMD_IDENTIFY; true when an identification of an accepted model
  /// came. Then fills whichever of reply_out (the reply as text) and
  /// device_support_out (DeviceSupportOf) is given.
  bool IdentifyDevice(std::string* reply_out = nullptr, int* device_support_out = nullptr);

  /// Sends CMD_READ_PARAMS; true when a 7-byte record came, decoded into out.
  bool ReadDeviceParameters(DeviceParameters* out);

  /// Sends CMD_WRITE_PARAMS with params; true when acknowledged.
  bool WriteDeviceParameters(const DeviceParameters& params);

  /// One CMD_IDENTIFY exchange; the whole reply as text (one character per
  /// byte), or empty text when no identification of either model came.
  std::string QueryDeviceIdentity();

  /// True while a transaction runs.
  bool in_transaction() const { return in_transaction_; }

 private:
  enum class Awaited { kAck, kIdentification, kParamRecord };

  bool Transact(const TransactionProfile& profile, const std::vector<uint8_t>& frame,
                Awaited awaited);
  bool IsAwaited(const TransactionProfile& profile, Awaited awaited) const;
  bool StopRequested(const TransactionProfile& profile) const;
  void Pause(const TransactionProfile& profile, uint32_t ms) const;
  void PollPause(const TransactionProfile& profile) const;
  std::string ReplyText() const;

  BytePort& port_;
  ReplySlot& slot_;
  const LinkProfile profile_;
  const LinkWaits waits_;
  bool in_transaction_ = false;
};

}  // namespace vyr
