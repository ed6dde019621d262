#include "device_link/protocol.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/tick.h"

namespace vyr {
namespace {

constexpr char kFramePrefix[] = "VYR";
constexpr char kLumoModel[] = "VYR Lumo ";
constexpr char kKestrovaModel[] = "VYR Kestrova ";
constexpr int32_t kLumoMinLength = 14;
constexpr int32_t kKestrovaMinLength = 18;
// Slice of the wait between attempts, so that it ends soon after a stop.
constexpr uint32_t kBetweenAttemptsSliceMs = 50;

bool StartsWith(const uint8_t* reply, int32_t length, const char* model) {
  const size_t n = std::strlen(model);
  return length >= static_cast<int32_t>(n) && std::memcmp(reply, model, n) == 0;
}

}  // namespace

std::array<uint8_t, kParamRecordSize> EncodeParams(const DeviceParameters& p) {
  return {static_cast<uint8_t>(p.start_delay_s >> 8),
          static_cast<uint8_t>(p.start_delay_s),
          static_cast<uint8_t>(p.watchdog_period_s >> 8),
          static_cast<uint8_t>(p.watchdog_period_s),
          static_cast<uint8_t>(p.pc_reset_width_30ms),
          static_cast<uint8_t>(p.modem_reset_width_s),
          static_cast<uint8_t>(p.modem_reset_with_pc ? 1 : 0)};
}

bool DecodeParams(const uint8_t* reply, int32_t length, DeviceParameters* out) {
  if (length != kParamRecordSize) return false;
  out->start_delay_s = reply[0] * 256 + reply[1];
  out->watchdog_period_s = reply[2] * 256 + reply[3];
  out->pc_reset_width_30ms = reply[4];
  out->modem_reset_width_s = reply[5];
  out->modem_reset_with_pc = (reply[6] & 1) != 0;
  return true;
}

std::vector<uint8_t> BuildFrame(uint8_t code, const DeviceParameters& params) {
  std::vector<uint8_t> frame(kFramePrefix, kFramePrefix + 3);
  frame.push_back(code);
  if (code == CMD_WRITE_PARAMS) {
    const auto record = EncodeParams(params);
    frame.insert(frame.end(), record.begin(), record.end());
  }
  return frame;
}

bool IsAck(const uint8_t* reply, int32_t length) { return length == 1 && reply[0] == kAckByte; }

bool IsIdentification(const uint8_t* reply, int32_t length, bool accept_kestrova) {
  if (StartsWith(reply, length, kLumoModel)) return length >= kLumoMinLength;
  return accept_kestrova && StartsWith(reply, length, kKestrovaModel) &&
         length >= kKestrovaMinLength;
}

int DeviceSupportOf(const uint8_t* reply, int32_t length) {
  return length > 12 && reply[10] == '0' && reply[12] == '1' ? kDeviceSupportNoParams
                                                             : kDeviceSupportFull;
}

bool ReportsParams(const std::string& reply) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(reply.data());
  const auto length = static_cast<int32_t>(reply.size());
  return StartsWith(bytes, length, kLumoModel) && length >= kLumoMinLength &&
         DeviceSupportOf(bytes, length) == kDeviceSupportFull;
}

int64_t LongestLifePeriodMs(int32_t watchdog_period_s) {
  return static_cast<int64_t>(watchdog_period_s) * 1000 / 3;
}

Link::Link(BytePort& port, ReplySlot& slot, const LinkProfile& profile, LinkWaits waits)
    : port_(port), slot_(slot), profile_(profile), waits_(std::move(waits)) {}

bool Link::SendCommand(uint8_t code) {
  return Transact(profile_.send_command, BuildFrame(code), Awaited::kAck);
}

bool Link::IdentifyDevice(std::string* reply_out, int* device_support_out) {
  if (!Transact(profile_.identify, BuildFrame(CMD_IDENTIFY), Awaited::kIdentification))
    return false;
  if (reply_out != nullptr) *reply_out = ReplyText();
  if (device_support_out != nullptr)
    *device_support_out = DeviceSupportOf(slot_.reply_buffer, slot_.reply_length);
  return true;
}

bool Link::ReadDeviceParameters(DeviceParameters* out) {
  if (!Transact(profile_.read_params, BuildFrame(CMD_READ_PARAMS), Awaited::kParamRecord))
    return false;
  return DecodeParams(slot_.reply_buffer, slot_.reply_length, out);
}

bool Link::WriteDeviceParameters(const DeviceParameters& params) {
  return Transact(profile_.write_params, BuildFrame(CMD_WRITE_PARAMS, params), Awaited::kAck);
}

std::string Link::QueryDeviceIdentity() {
  if (!Transact(profile_.query_identity, BuildFrame(CMD_IDENTIFY), Awaited::kIdentification))
    return {};
  return ReplyText();
}

bool Link::Transact(const TransactionProfile& profile, const std::vector<uint8_t>& frame,
                    Awaited awaited) {
  // Re-entry from the same thread (a handler run inside a wait) must not
  // start a second exchange on the one reply slot.
  if (in_transaction_) return false;
  in_transaction_ = true;
  for (int attempt = 0; attempt < profile.attempts; ++attempt) {
    // A port whose device went away answers nothing until it is opened
    // again: the transaction ends at once rather than poll out its time.
    if (StopRequested(profile) || port_.LineLost()) break;
    slot_.Release();
    port_.Write(frame.data(), static_cast<int32_t>(frame.size()));
    for (int poll = 0; poll < profile.polls; ++poll) {
      if (port_.LineLost()) break;
      if (!slot_.Ready()) {
        PollPause(profile);
        continue;
      }
      if (IsAwaited(profile, awaited)) {
        in_transaction_ = false;
        return true;
      }
      slot_.Release();
    }
    if (profile.between_attempts_ms > 0) {
      const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(profile.between_attempts_ms);
      for (uint64_t now = MonotonicMs(); now < deadline && !StopRequested(profile);
           now = MonotonicMs()) {
        Pause(profile,
              static_cast<uint32_t>(std::min<uint64_t>(kBetweenAttemptsSliceMs, deadline - now)));
      }
    }
  }
  in_transaction_ = false;
  return false;
}

bool Link::IsAwaited(const TransactionProfile& profile, Awaited awaited) const {
  const uint8_t* reply = slot_.reply_buffer;
  const int32_t length = slot_.reply_length;
  switch (awaited) {
    case Awaited::kAck:
      return IsAck(reply, length);
    case Awaited::kIdentification:
      return IsIdentification(reply, length, profile.accept_kestrova);
    case Awaited::kParamRecord:
      return length == kParamRecordSize;
  }
  return false;
}

bool Link::StopRequested(const TransactionProfile& profile) const {
  return profile.stop_aware && waits_.stop_requested && waits_.stop_requested();
}

void Link::Pause(const TransactionProfile& profile, uint32_t ms) const {
  // Only stop-aware transactions may be cut short; the others must keep
  // polling even while their thread is being stopped (a last timer stop).
  if (profile.stop_aware && waits_.sleep) {
    waits_.sleep(ms);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

void Link::PollPause(const TransactionProfile& profile) const {
  const auto ms = static_cast<uint32_t>(profile.poll_pause_ms);
  // The pause of a poll that found the slot empty ends when a reply is
  // delivered: the polls count as before, and the reply is taken at once
  // rather than at the end of the pause. A stop-aware owner's own sleep is
  // kept, since only it sees the stop.
  if (profile.stop_aware && waits_.sleep)
    waits_.sleep(ms);
  else
    slot_.WaitReady(ms);
}

std::string Link::ReplyText() const {
  return std::string(reinterpret_cast<const char*>(slot_.reply_buffer),
                     static_cast<size_t>(slot_.reply_length));
}

}  // namespace vyr
