/*
 * Simulates the watchdog board as seen from its serial line. HandleBurst cuts received bytes into
 * commands, and HandleCommand changes the state and makes the replies. The class reads no clock:
 * callers pass the time in milliseconds, and the auto start and the watchdog act only when Tick is
 * called, for which NextDeadline gives the time. Commands, events and garbage go to the log
 * function as lines of text. The parameters exist as a binary record on the line and as key=value
 * text in a file.
 */
#include "sim/board.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "platform/file.h"

namespace vyr::sim {
namespace {

constexpr uint8_t kIdentify = 0x01;
constexpr uint8_t kModemReset = 0x02;
constexpr uint8_t kTimerInit = 0x03;
constexpr uint8_t kTimerStop = 0x04;
constexpr uint8_t kTimerReset = 0x05;
constexpr uint8_t kWriteParams = 0x30;
constexpr uint8_t kPcReset = 0xAE;
constexpr uint8_t kReadParams = 0xB1;

constexpr size_t kHeaderSize = 3;
constexpr size_t kShortFrame = 4;
constexpr size_t kWriteFrame = kShortFrame + kRecordSize;

bool IsHeader(std::span<const uint8_t> bytes, size_t at) {
  // The subtraction is unsigned, so `at` must not exceed the size; the loop in HandleBurst ensures
  // that.
  return bytes.size() - at >= kHeaderSize && bytes[at] == 'V' && bytes[at + 1] == 'Y' &&
         bytes[at + 2] == 'R';
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Room for a space, two digits and the terminator.
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", b);
    out += buf;
  }
  return out;
}

}  // namespace

// The two 16-bit values go high byte first: a start delay of 600 (0x0258) becomes 02 58. Bytes
// that are not set here stay zero.
std::string EncodeParams(const BoardParams& p) {
  std::string r(kRecordSize, '\0');
  r[0] = static_cast<char>(p.start_delay_s >> 8);
  r[1] = static_cast<char>(p.start_delay_s & 0xFF);
  r[2] = static_cast<char>(p.watchdog_period_s >> 8);
  r[3] = static_cast<char>(p.watchdog_period_s & 0xFF);
  r[4] = static_cast<char>(p.pc_reset_width_30ms);
  r[5] = static_cast<char>(p.modem_reset_width_s);
  r[6] = p.modem_reset_with_pc ? 1 : 0;
  return r;
}

BoardParams DecodeParams(std::span<const uint8_t, kRecordSize> r) {
  BoardParams p;
  p.start_delay_s = static_cast<uint16_t>(r[0] << 8 | r[1]);
  p.watchdog_period_s = static_cast<uint16_t>(r[2] << 8 | r[3]);
  p.pc_reset_width_30ms = r[4];
  p.modem_reset_width_s = r[5];
  // Only bit 0 counts: 3 reads as true, 2 as false.
  p.modem_reset_with_pc = (r[6] & 1) != 0;
  return p;
}

// Writes the same keys that LoadParamsFile reads, so a saved file loads back to the same
// parameters; a renamed key must change in both.
std::string DescribeParams(const BoardParams& p) {
  std::ostringstream s;
  s << "start_delay=" << p.start_delay_s << " period=" << p.watchdog_period_s
    << " pc_width=" << int{p.pc_reset_width_30ms} << " modem_width=" << int{p.modem_reset_width_s}
    << " with_pc=" << (p.modem_reset_with_pc ? 1 : 0);
  return s.str();
}

bool LoadParamsFile(const std::string& path, BoardParams* params) {
  const std::optional<std::string> text = vyr::ReadFile(path);
  if (!text) return false;
  std::istringstream in(*text);
  // Works on a copy, so a file refused halfway leaves *params untouched. Keys the file does not
  // name keep the caller's values, and of a repeated key the last one wins.
  BoardParams p = *params;
  std::string token;
  while (in >> token) {
    const size_t eq = token.find('=');
    if (eq == std::string::npos) return false;
    const std::string key = token.substr(0, eq);
    char* end = nullptr;
    const long value = std::strtol(token.c_str() + eq + 1, &end, 10);
    if (*end != '\0' || value < 0) return false;
    if (key == "start_delay" && value <= 0xFFFF) {
      p.start_delay_s = static_cast<uint16_t>(value);
    } else if (key == "period" && value <= 0xFFFF) {
      p.watchdog_period_s = static_cast<uint16_t>(value);
    } else if (key == "pc_width" && value <= 0xFF) {
      p.pc_reset_width_30ms = static_cast<uint8_t>(value);
    } else if (key == "modem_width" && value <= 0xFF) {
      p.modem_reset_width_s = static_cast<uint8_t>(value);
    } else if (key == "with_pc" && value <= 1) {
      p.modem_reset_with_pc = value == 1;
    } else {
      // Reached by unknown keys and also by known ones out of range, such as pc_width=256, as the
      // range is part of each condition above.
      return false;
    }
  }
  *params = p;
  return true;
}

bool SaveParamsFile(const std::string& path, const BoardParams& params) {
  return vyr::ReplaceFile(path, DescribeParams(params) + "\n", nullptr);
}

Board::Board(BoardParams params, LogFn log) : params_(params), log_(std::move(log)) {}

void Board::PowerOn(int64_t now_ms) {
  watchdog_deadline_.reset();
  auto_start_at_.reset();
  // A delay of 0xFFFF means no auto start. Otherwise second_ms_ scales it: 30 seconds at 10 ms
  // each give a start 300 ms from now.
  if (params_.start_delay_s != 0xFFFF) {
    auto_start_at_ = now_ms + std::llround(params_.start_delay_s * second_ms_);
  }
}

std::string Board::IdentText() const {
  return (model_ == Model::kLumo ? "VYR Lumo " : "VYR Kestrova ") + version_;
}

// The override is taken as plain milliseconds, not scaled by second_ms_. A changed period does not
// move a deadline already set; it counts from the next start or timer reset.
int64_t Board::PeriodMs() const {
  if (period_override_ms_) return *period_override_ms_;
  return std::llround(params_.watchdog_period_s * second_ms_);
}

void Board::StartWatchdog(int64_t now_ms) {
  watchdog_deadline_ = now_ms + PeriodMs();
  log_("event watchdog started");
}

void Board::PcReset() {
  // The PC restarts, so the host that fed the watchdog is gone until it starts it again.
  watchdog_deadline_.reset();
  log_("event pc reset");
}

void Board::ModemReset() { log_("event modem reset"); }

void Board::LogGarbage(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return;
  log_("rx garbage " + std::to_string(bytes.size()) + " bytes: " + Hex(bytes));
}

Reply Board::Ack() const { return Reply{Reply::Kind::kAck, "Z", "tx Z"}; }

// Bytes that start no whole frame are collected one by one until a header fits: 00 56 59 52 01
// gives one garbage byte, then an identify command. Nothing is kept between calls, so a frame
// split over two bursts is garbage in both.
std::vector<Reply> Board::HandleBurst(std::span<const uint8_t> burst, int64_t now_ms) {
  std::vector<Reply> replies;
  std::vector<uint8_t> garbage;
  size_t at = 0;
  while (at < burst.size()) {
    if (!IsHeader(burst, at) || burst.size() - at < kShortFrame) {
      garbage.push_back(burst[at++]);
      continue;
    }
    const uint8_t code = burst[at + kHeaderSize];
    size_t length = kShortFrame;
    if (code == kWriteParams) {
      if (burst.size() - at < kWriteFrame) {
        // A cut-off parameter write: nothing of it can be trusted.
        garbage.insert(garbage.end(), burst.begin() + at, burst.end());
        break;
      }
      // Stepping over the whole record keeps a "VYR" inside it from being taken for a new header.
      length = kWriteFrame;
    }
    // Logged before the command runs, so that the log follows the order of the bytes.
    LogGarbage(garbage);
    garbage.clear();
    if (auto reply =
            HandleCommand(code, burst.subspan(at + kShortFrame, length - kShortFrame), now_ms)) {
      replies.push_back(std::move(*reply));
    }
    at += length;
  }
  LogGarbage(garbage);
  return replies;
}

// Switching it on only arms the hang, which begins at the next parameter write. Switching it off
// also ends a hang in progress.
void Board::set_hang_at_write(bool on) {
  hang_at_write_ = on;
  if (!on && hung_) {
    hung_ = false;
    log_("event hang ended");
  }
}

std::optional<Reply> Board::HandleCommand(uint8_t code, std::span<const uint8_t> record,
                                          int64_t now_ms) {
  // Comes before the switch so that the write that starts the hang is neither stored nor
  // acknowledged. From then on commands are logged and dropped, but Tick does not look at hung_,
  // so a running watchdog still fires.
  if (code == kWriteParams && hang_at_write_ && !hung_) {
    hung_ = true;
    log_("rx CMD_WRITE_PARAMS " + DescribeParams(DecodeParams(record.first<kRecordSize>())) +
         " (not stored)");
    log_("event hang");
    return std::nullopt;
  }
  if (hung_) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "rx 0x%02X ignored (hung)", code);
    log_(buf);
    return std::nullopt;
  }
  switch (code) {
    case kIdentify: {
      log_("rx CMD_IDENTIFY");
      const std::string text = IdentText();
      return Reply{Reply::Kind::kIdent, text, "tx ident " + text};
    }
    case kModemReset:
      log_("rx CMD_MODEM_RESET");
      ModemReset();
      return Ack();
    case kTimerInit:
      log_("rx CMD_TIMER_INIT");
      StartWatchdog(now_ms);
      return Ack();
    case kTimerStop:
      log_("rx CMD_TIMER_STOP");
      watchdog_deadline_.reset();
      log_("event watchdog stopped");
      return Ack();
    case kTimerReset:
      log_("rx CMD_TIMER_RESET");
      // Moves the deadline of a running watchdog only. One that was stopped or has fired stays
      // off, yet the command is still acknowledged.
      if (watchdog_deadline_) watchdog_deadline_ = now_ms + PeriodMs();
      return Ack();
    case kWriteParams: {
      params_ = DecodeParams(record.first<kRecordSize>());
      log_("rx CMD_WRITE_PARAMS " + DescribeParams(params_));
      // A failed save is only logged: the new parameters are in force and the host gets its
      // acknowledgement.
      if (!params_file_.empty() && !SaveParamsFile(params_file_, params_)) {
        log_("error cannot save params file " + params_file_);
      }
      return Ack();
    }
    case kPcReset:
      log_("rx CMD_PC_RESET");
      PcReset();
      return Ack();
    case kReadParams: {
      log_("rx CMD_READ_PARAMS");
      ++reads_;
      // With noisy_reads_ at 3, reads 3, 6 and 9 are noisy; the test for 0 also avoids a division
      // by zero. Reads dropped during a hang are not counted.
      bool noisy = noisy_reads_ != 0 && reads_ % noisy_reads_ == 0;
      if (noisy_next_ > 0) {
        --noisy_next_;
        noisy = true;
      }
      if (noisy) {
        std::string bytes(kRecordSize, '\0');
        for (char& b : bytes) {
          // xorshift: never zero, so no two reports in a row are alike.
          noise_ ^= noise_ << 13;
          noise_ ^= noise_ >> 17;
          noise_ ^= noise_ << 5;
          b = static_cast<char>(noise_ & 0xFF);
        }
        std::vector<uint8_t> raw(bytes.begin(), bytes.end());
        // Has the same kind and length as a true report; only the log line tells them apart.
        return Reply{Reply::Kind::kParams, bytes, "tx noise " + Hex(raw)};
      }
      return Reply{Reply::Kind::kParams, EncodeParams(params_),
                   "tx params " + DescribeParams(params_)};
    }
    default: {
      char buf[48];
      std::snprintf(buf, sizeof buf, "rx unknown command 0x%02X", code);
      log_(buf);
      return std::nullopt;
    }
  }
}

void Board::Tick(int64_t now_ms) {
  // Runs before the watchdog test, so a period of 0 starts and fires within one call. The period
  // counts from now_ms, not from the planned time: a start due at 300 but ticked at 500 with a
  // period of 100 fires at 600.
  if (auto_start_at_ && now_ms >= *auto_start_at_) {
    auto_start_at_.reset();
    log_("event power-on auto start");
    StartWatchdog(now_ms);
  }
  if (watchdog_deadline_ && now_ms >= *watchdog_deadline_) {
    // Fires once, then stays off until it is started again.
    watchdog_deadline_.reset();
    log_("event watchdog fired");
    PcReset();
    if (params_.modem_reset_with_pc) ModemReset();
  }
}

// Empty when neither timer is set, so there is nothing to wait for.
std::optional<int64_t> Board::NextDeadline() const {
  if (auto_start_at_ && watchdog_deadline_) return std::min(*auto_start_at_, *watchdog_deadline_);
  if (auto_start_at_) return auto_start_at_;
  return watchdog_deadline_;
}

std::string Board::Status(int64_t now_ms) const {
  std::string s = "status ident=\"" + IdentText() + "\" " + DescribeParams(params_) +
                  " period_ms=" + std::to_string(PeriodMs());
  if (watchdog_deadline_) {
    // Goes negative when the deadline has passed and Tick has not run yet.
    s += " watchdog=running remaining_ms=" + std::to_string(*watchdog_deadline_ - now_ms);
  } else {
    s += " watchdog=stopped";
  }
  if (auto_start_at_) s += " auto_start_in_ms=" + std::to_string(*auto_start_at_ - now_ms);
  return s;
}

}  // namespace vyr::sim
