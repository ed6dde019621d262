#include "service/control_thread.h"

#include <algorithm>

#include "device_link/com_port.h"
#include "device_link/port_list.h"
#include "device_link/receive_thread.h"
#include "platform/tick.h"
#include "service/log.h"
#include "service/service.h"
#include "service/settings.h"

namespace vyr {

// The service's transactions do not look at the stop request and sleep
// plainly: the timer stop is itself sent after the request.
TVYRControlThread::TVYRControlThread()
    : link_(*device_port.load(), ServiceReplySlot(), kServiceLink) {}

namespace {
// Least time between two passes: while disconnected it spaces the connect
// attempts, and a period of 0 or less sends a life message at this pace.
constexpr uint64_t kPassGapMs = 50;
}  // namespace

void TVYRControlThread::RequestModemReset() {
  modem_reset_request = true;
  Wake();
}

void TVYRControlThread::RequestPcReset() {
  pc_reset_request = true;
  Wake();
}

void TVYRControlThread::WaitSeconds(uint32_t seconds) {
  heartbeat.Beat(static_cast<int64_t>(seconds) * 1000 + kStepAllowanceMs);
  Thread::WaitSeconds(seconds);
}

// Between passes nothing happens until the next life message is due or a
// request is raised (a wake); a request raised during the pass ends the
// wait at once.
void TVYRControlThread::WaitForNextPass() {
  uint64_t due = MonotonicMs() + kPassGapMs;
  // A request raised while disconnected is still set: the first running
  // pass carries it out. A life message goes out once its due time is
  // earlier than now.
  if (timer_running_ && !modem_reset_request && !pc_reset_request) {
    // Compared signed: a period of 0 or less puts the due time in the past.
    const int64_t life_due = static_cast<int64_t>(next_life_message_) + 1;
    if (life_due > static_cast<int64_t>(due)) due = static_cast<uint64_t>(life_due);
  }
  // Waiting is no lack of progress: the beat covers the wait.
  heartbeat.Beat(static_cast<int64_t>(due - MonotonicMs()) + kStepAllowanceMs);
  WaitEvent(due);
}

namespace {

int64_t NowMs() { return static_cast<int64_t>(MonotonicMs()); }

// Ends and frees a receive thread this thread owns. It ends within one pause
// plus one read (under 1 s); it is freed only once it has ended.
void EndReceiveThread(TComRcvThread* reader) {
  reader->Terminate();
  while (!reader->WaitFor(1000)) {
  }
  delete reader;
}

}  // namespace

void TVYRControlThread::StopReceiveThread() {
  // Taken out of the global first, so that the stop never sees a receive
  // thread this thread is about to free.
  if (TComRcvThread* old = TakeReceiveThread()) EndReceiveThread(old);
}

bool TVYRControlThread::OpenDevicePort() {
  const std::string& name = Settings.vyr_com_port;
  if (!PortIsListed(name)) {
    WaitSeconds(5);
    return false;
  }
  TComPort* port = device_port.load();
  for (int attempt = 0; attempt < 5; ++attempt) {
    StopReceiveThread();
    port->Close();
    if (port->Open(9600, kPortPathPrefix + name)) {
      auto* reader = new TComRcvThread(*port, ServiceReplySlot(), kServiceReceivePauseMs);
      if (!reader->Start()) {
        delete reader;
        port->Close();
        return false;
      }
      if (!PublishReceiveThread(reader)) {
        // The stop has passed the receive thread's turn: this one would be
        // left running.
        EndReceiveThread(reader);
        port->Close();
        return false;
      }
      return true;
    }
    WaitSeconds(5);
  }
  WaitSeconds(5);
  return false;
}

void TVYRControlThread::Connect() {
  const std::string& name = Settings.vyr_com_port;
  if (!OpenDevicePort()) {
    LogWrite("VYR COM port open fail (" + name + ")");
    return;
  }
  LogWrite("VYR COM port open ok (" + name + ")");
  heartbeat.Beat(kStepAllowanceMs);
  if (!link_.IdentifyDevice()) {
    LogWrite("VYR version fail");
    return;
  }
  LogWrite("VYR version ok");
  heartbeat.Beat(kStepAllowanceMs);
  if (!link_.SendCommand(CMD_TIMER_INIT)) {
    LogWrite("VYR timer init fail");
    return;
  }
  LogWrite("VYR timer init ok");
  next_life_message_ = NowMs() + Settings.life_beakon_period_ms;
  timer_running_ = true;
}

void TVYRControlThread::Run() {
  const int64_t now = NowMs();
  if (next_life_message_ < now) {
    next_life_message_ = now + Settings.life_beakon_period_ms;
    if (link_.SendCommand(CMD_TIMER_RESET)) {
      LogWrite("Life message send ok");
    } else {
      LogWrite("Life message send fail");
      timer_running_ = false;
    }
  }
  if (modem_reset_request.exchange(false)) {
    heartbeat.Beat(kStepAllowanceMs);
    link_.SendCommand(CMD_MODEM_RESET);
    LogWrite("modem reset ok");
  }
  if (pc_reset_request.exchange(false)) {
    LogWrite("reset pc ok");
    WaitSeconds(1);
    heartbeat.Beat(kStepAllowanceMs);
    link_.SendCommand(CMD_PC_RESET);
  }
}

void TVYRControlThread::Execute() {
  SetCurrentThreadName("vyr_control");
  // Due times are signed: a period of 0 or less puts the next one at or
  // before now, so a life message goes out at every pass.
  if (Settings.life_beakon_period_ms <= 0) {
    LogWrite("Life message period " + std::to_string(Settings.life_beakon_period_ms) +
             " ms is not positive: a life message is sent at every pass");
  }
  while (!Terminated()) {
    heartbeat.Beat(kStepAllowanceMs);
    RunPassLogged("Device control", [this] {
      if (!timer_running_)
        Connect();
      else
        Run();
    });
    WaitForNextPass();
  }
  if (timer_running_) {
    if (link_.SendCommand(CMD_TIMER_STOP)) {
      LogWrite("VYR timer stop ok");
      timer_running_ = false;
    } else {
      LogWrite("VYR timer stop fail");
    }
  }
}

}  // namespace vyr
