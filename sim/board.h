// The simulated watchdog board: frame parsing, stored parameters and the watchdog timer.
// No I/O here beyond the optional parameter file; the caller feeds bursts and the clock.
//
// The simulator shares no code with device_link/ on purpose, not even the command codes or
// the frame layout: it is written from the board's side of the protocol, so that a mistake in
// the host's code cannot be mirrored here and pass the tests unseen.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::sim {

/// The board's own timing parameters, as stored in its memory.
struct BoardParams {
  uint16_t start_delay_s = 0xFFFF;  // 0xFFFF: no automatic start after power-on
  uint16_t watchdog_period_s = 180;
  uint8_t pc_reset_width_30ms = 10;
  uint8_t modem_reset_width_s = 5;
  bool modem_reset_with_pc = false;
};

inline constexpr size_t kRecordSize = 7;

/// The 7-byte wire record of `params`.
std::string EncodeParams(const BoardParams& params);
/// Decodes a 7-byte wire record; only bit 0 of the flags byte counts.
BoardParams DecodeParams(std::span<const uint8_t, kRecordSize> record);
/// "start_delay=S period=S pc_width=N modem_width=S with_pc=0|1".
std::string DescribeParams(const BoardParams& params);

/// Reads a file written by SaveParamsFile (or by hand in the same key=value form).
/// Keys missing from the file keep their value in `params`. False when unreadable.
bool LoadParamsFile(const std::string& path, BoardParams* params);
/// Replaces the file atomically. False on any write failure.
bool SaveParamsFile(const std::string& path, const BoardParams& params);

enum class Model { kLumo, kKestrova };

/// One reply the board wants to send, before any transport fault is applied.
struct Reply {
  enum class Kind { kAck, kIdent, kParams };
  Kind kind;
  std::string bytes;
  std::string log;  // the "tx ..." line without faults applied
};

/// The board's behaviour. Time is milliseconds on a monotonic clock chosen by the caller.
class Board {
 public:
  using LogFn = std::function<void(std::string_view)>;

  Board(BoardParams params, LogFn log);

  void set_model(Model model) { model_ = model; }
  void set_version(std::string version) { version_ = std::move(version); }
  /// Length in ms of one device second (1000 for real time; smaller to speed up tests).
  void set_second_ms(double second_ms) { second_ms_ = second_ms; }
  /// Watchdog period in ms that replaces the stored one; nullopt to use the stored one.
  void set_period_override_ms(std::optional<int64_t> ms) { period_override_ms_ = ms; }
  /// Where CMD_WRITE_PARAMS also saves the parameters; empty for memory only.
  void set_params_file(std::string path) { params_file_ = std::move(path); }
  /// Fault: the board hangs when a parameter write arrives, before storing it; from then on
  /// it takes no command and answers nothing (its watchdog timer runs on) until the fault is
  /// switched off.
  void set_hang_at_write(bool on);
  bool hung() const { return hung_; }
  /// Fault: every n-th parameter report (0: none) is line noise, 7 bytes that differ from the
  /// report before, as a disturbed line delivers them.
  void set_noisy_reads(unsigned n) { noisy_reads_ = n; }
  /// Fault: the next n parameter reports are line noise, the later ones clean again (a line
  /// disturbed only while a host connects).
  void set_noisy_next(unsigned n) { noisy_next_ = n; }

  /// Power-on: the watchdog is stopped and the automatic start is scheduled when configured.
  void PowerOn(int64_t now_ms);

  /// Parses one burst of received bytes into frames, logs what it saw, acts on each frame
  /// and returns the replies in order.
  std::vector<Reply> HandleBurst(std::span<const uint8_t> burst, int64_t now_ms);

  /// Runs the timers that are due at `now_ms`.
  void Tick(int64_t now_ms);
  /// The next time Tick has something to do, or nullopt.
  std::optional<int64_t> NextDeadline() const;

  /// The identification text the board currently answers with.
  std::string IdentText() const;
  const BoardParams& params() const { return params_; }
  bool watchdog_running() const { return watchdog_deadline_.has_value(); }
  /// A short state summary for the "status" control command.
  std::string Status(int64_t now_ms) const;

 private:
  std::optional<Reply> HandleCommand(uint8_t code, std::span<const uint8_t> record, int64_t now_ms);
  Reply Ack() const;
  int64_t PeriodMs() const;
  void StartWatchdog(int64_t now_ms);
  void PcReset();
  void ModemReset();
  void LogGarbage(const std::vector<uint8_t>& bytes);

  BoardParams params_;
  LogFn log_;
  Model model_ = Model::kLumo;
  std::string version_ = "v2.3.1";
  double second_ms_ = 1000.0;
  std::optional<int64_t> period_override_ms_;
  std::string params_file_;
  std::optional<int64_t> watchdog_deadline_;
  std::optional<int64_t> auto_start_at_;
  bool hang_at_write_ = false;
  bool hung_ = false;
  unsigned noisy_reads_ = 0;
  unsigned noisy_next_ = 0;
  unsigned reads_ = 0;
  uint32_t noise_ = 0x2545F491;
};

}  // namespace vyr::sim
