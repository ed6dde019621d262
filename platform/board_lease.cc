#include "platform/board_lease.h"

#include <cstdlib>
#include <ctime>

#include "platform/file.h"
#include "platform/service_events.h"
#include "platform/service_folder.h"
#include "platform/service_host.h"
#include "platform/tick.h"

namespace vyr {
namespace {

#if defined(_WIN32)
constexpr char kSlash = '\\';
constexpr const char* kGuardName = "vyr_lumo_guard.exe";
#else
constexpr char kSlash = '/';
constexpr const char* kGuardName = "vyr_lumo_guard";
#endif

ProcessId Self() { return CurrentProcessId(); }

uint64_t Now() { return static_cast<uint64_t>(std::time(nullptr)); }

// The guardian's look at the lock: the holder that the next tool or window
// finds busy is told to wait for it, briefly.
constexpr uint32_t kLockLookMs = 100;
// How often a tool or the window, waiting for the board, looks at its lock
// again.
constexpr uint32_t kHolderLookMs = 200;
// How long a lock held without its holder's line is looked at again, and
// how often, before the holder is named as unknown.
constexpr uint64_t kHolderLineWaitMs = 1000;
constexpr uint32_t kHolderLineLookMs = 10;
// How long the guardian waits for the board's lock after its holder ended
// before it starts the service without it.
// Well inside the promise that the service runs again within 10 s of its
// pauser's death.
constexpr uint32_t kGuardianLockWaitMs = 3000;

// What the lock at `path` says of its holder, when the process it names
// still runs: a holder killed outright leaves its line behind.
bool LiveHolder(const std::string& path, LockHolder* holder) {
  LockHolder read;
  if (!BoardLock::ReadHolder(path, &read) || ProcessStartTime(read.pid) == 0) return false;
  *holder = read;
  return true;
}

}  // namespace

std::string BoardLockPath(const std::string& record_path, const std::string& service_name) {
  const size_t slash = record_path.find_last_of("/\\");
  const std::string folder =
      slash == std::string::npos ? std::string(".") : record_path.substr(0, slash);
  return folder + kSlash + service_name + ".board.lock";
}

std::string SinceText(const LockHolder& holder) {
  if (holder.since == 0) return {};
  const std::time_t since = static_cast<std::time_t>(holder.since);
  char when[32] = {};
  const std::tm* local = std::localtime(&since);
  if (local == nullptr || std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", local) == 0)
    return {};
  return when;
}

std::string HolderText(const LockHolder& holder) {
  if (holder.pid == 0) return "another process";
  std::string text = "process " + std::to_string(holder.pid);
  if (!holder.program.empty()) text += " (" + holder.program + ")";
  const std::string since = SinceText(holder);
  if (!since.empty()) text += " since " + since;
  return text;
}

std::string GuardianPath() {
  if (const char* path = std::getenv("VYR_LUMO_GUARD"); path != nullptr && *path != '\0')
    return path;
  const std::string exe = SelfExecutablePath();
  const std::string folder = exe.substr(0, exe.find_last_of("/\\") + 1);
  const std::string beside = folder + kGuardName;
#if defined(_WIN32)
  return beside;
#else
  if (FileExists(beside)) return beside;
  return folder + VYR_GUARD_FROM_PROGRAM + "/" + kGuardName;
#endif
}

BoardLease::BoardLease(const ServiceControl& control, std::string program)
    : control_(control),
      program_(std::move(program)),
      lock_(BoardLockPath(control.stop_record() ? control.stop_record()->path() : std::string(),
                          control.name())) {}

BoardLease::~BoardLease() { lock_.Unlock(); }

BoardLock::Take BoardLease::TryLock(LockHolder* holder, std::string* error) {
  if (!control_.stop_record()) return BoardLock::Take::kTaken;
  std::string why;
  const std::string& record = control_.stop_record()->path();
  const size_t slash = record.find_last_of("/\\");
  if (slash != std::string::npos && slash > 0 &&
      !EnsureServiceFolder(record.substr(0, slash), &why)) {
    if (error != nullptr) *error = why;
    return BoardLock::Take::kFailed;
  }
  const LockHolder me{Self(), Now(), program_};
  const BoardLock::Take take = lock_.TryLock(me, error);
  if (take == BoardLock::Take::kBusy && holder != nullptr) {
    *holder = {};
    LiveHolder(lock_.path(), holder);
  }
  return take;
}

BoardLock::Take BoardLease::WaitForLock(const ServiceControl::SleepFn& sleep,
                                        const std::function<bool(const LockHolder&)>& busy,
                                        std::string* error) {
  LockHolder holder;
  bool told = false;
  uint64_t unnamed_since = 0;
  for (;;) {
    const BoardLock::Take take = TryLock(&holder, error);
    if (take != BoardLock::Take::kBusy) return take;
    if (!told) {
      // A holder writes its line just after it has taken the lock and clears
      // it just before it lets go: a lock held without a line is looked at
      // again, briefly, before anyone is told of a holder without a name.
      const uint64_t now = MonotonicMs();
      if (holder.pid == 0 && unnamed_since == 0) unnamed_since = now;
      if (holder.pid == 0 && now - unnamed_since < kHolderLineWaitMs) {
        if (!sleep(kHolderLineLookMs)) return take;
        continue;
      }
      // No line came: a holder that is no user of the board, named by the
      // system where it can.
      if (holder.pid == 0) holder.pid = BoardLock::Locker(lock_.path());
      told = true;
      if (!busy(holder)) return take;
    }
    if (!sleep(kHolderLookMs)) return take;
  }
}

bool BoardLease::Guard(std::string* error) {
  const std::vector<std::string> argv = {GuardianPath(), std::to_string(Self()),
                                         std::to_string(ProcessStartTime(Self())), control_.name(),
                                         control_.stop_record()->path()};
  return StartDetached(argv, error);
}

BoardLease::Pause BoardLease::PauseService(const ServiceControl::SleepFn& sleep,
                                           std::string* detail, ProcessId* gone, bool* reused) {
  const auto& record = control_.stop_record();
  auto say = [detail](std::string text) {
    if (detail != nullptr) *detail = std::move(text);
  };
  const ServiceState state = control_.QueryState();
  if (!record) {
    if (state != ServiceState::kRunning) return Pause::kNotRunning;
    std::string why;
    if (!control_.StopAndWait(sleep, &why) && control_.QueryState() != ServiceState::kStopped) {
      say(why);
      return Pause::kFailed;
    }
    paused_ = true;
    return Pause::kStopped;
  }
  if (!lock_.held()) return Pause::kNotRunning;
  ProcessId orphan_pid = 0;
  const bool orphan = record->FindOrphan(&orphan_pid);
  if (state != ServiceState::kRunning && !orphan) return Pause::kNotRunning;
  // A record left beside a running service is old news: someone started it.
  if (state == ServiceState::kRunning && orphan) record->Clear();

  // Guarded, then on record, before anything is stopped: whatever ends this
  // process from here on, the service runs again. The guardian comes first:
  // it acts only on a record that names this process, so a death between
  // the two leaves nothing to act on.
  std::string why;
  const bool guarded = Guard(&why);
  if (!guarded && state == ServiceState::kRunning) {
    say("cannot start its guardian (" + why + ")");
    return Pause::kNotStopped;
  }
  // A stop taken over without a record of its own keeps the old one, which
  // the next user takes over should this process end too.
  if (!record->Claim(&why) && state == ServiceState::kRunning) {
    say("cannot record the stop (" + why + ")");
    return Pause::kNotStopped;
  }
  if (state == ServiceState::kRunning) {
    if (!control_.StopAndWait(sleep, &why)) {
      // A wait that failed after the stop was taken (Wine can fail a status
      // query once the service's process has gone) still leaves it stopped.
      // One still pending keeps its record: the guardian starts the service
      // once this process has ended.
      const ServiceState now = control_.QueryState();
      if (now != ServiceState::kStopped) {
        if (now == ServiceState::kRunning) record->Release();
        say(why);
        return Pause::kFailed;
      }
    }
    paused_ = true;
    return Pause::kStopped;
  }
  // Taken over; a stop still pending is waited for, so that the start at
  // the end finds the service stopped.
  if (state == ServiceState::kPending) control_.StopAndWait(sleep, nullptr);
  if (gone != nullptr) *gone = orphan_pid;
  if (reused != nullptr) *reused = orphan_pid != 0 && ProcessStartTime(orphan_pid) != 0;
  paused_ = true;
  return Pause::kTakenOver;
}

void BoardLease::LetGo() {
  if (paused_ && control_.stop_record()) control_.stop_record()->Release();
  paused_ = false;
  lock_.Unlock();
}

bool BoardLease::Release(const ServiceControl::SleepFn& sleep, std::string* error) {
  bool ok = true;
  if (paused_) {
    paused_ = false;
    ok = control_.StartAndWait(sleep, error);
    // The service runs: the record is over. A failed start leaves the record
    // to the guardian, which tries once more when this process ends.
    if (ok && control_.stop_record()) control_.stop_record()->Release();
  }
  lock_.Unlock();
  return ok;
}

int RunGuardian(const std::vector<std::string>& args) {
  if (args.size() != 4) return 2;
  char* end = nullptr;
  const unsigned long long pid = std::strtoull(args[0].c_str(), &end, 10);
  if (*end != '\0' || pid == 0) return 2;
  const unsigned long long start = std::strtoull(args[1].c_str(), &end, 10);
  if (*end != '\0') return 2;
  const ProcessId holder = static_cast<ProcessId>(pid);
  WaitForProcessEnd(holder, start);

  const std::string& service = args[2];
  ServiceControl control(service);
  const ServiceStopRecord record(args[3]);
  // A holder that ended in order has dropped its record: the lock is left
  // alone then, so that a run right after it never finds the board taken.
  if (!record.Names(holder, start)) return 0;
  const std::string gone = "process " + std::to_string(holder);
  BoardLock lock(BoardLockPath(args[3], service));
  const LockHolder me{Self(), Now(), "vyr_lumo_guard"};
  std::string error;
  // The lock keeps a tool that takes the stop over from meeting this start;
  // such a tool takes it at once. Whatever holds it longer (a process that
  // opened or locked the file and keeps it) must not keep the service
  // stopped: after a short wait the service is started without it.
  const uint64_t give_up = MonotonicMs() + kGuardianLockWaitMs;
  std::string without;
  for (;;) {
    const BoardLock::Take take = lock.TryLock(me, &error);
    if (take == BoardLock::Take::kTaken) break;
    if (take == BoardLock::Take::kFailed) {
      without = error;
      break;
    }
    if (MonotonicMs() >= give_up) {
      LockHolder other;
      if (!LiveHolder(lock.path(), &other)) other.pid = BoardLock::Locker(lock.path());
      without = "the board's lock is still held by " + HolderText(other) + " " +
                std::to_string(kGuardianLockWaitMs / 1000) + " s after " + gone + " ended";
      break;
    }
    ServiceControl::PlainSleep(kLockLookMs);
  }
  // Under the lock (or after the wait), once more: a later user may have
  // taken the stop over.
  if (!record.Names(holder, start)) return 0;
  if (!without.empty()) {
    ReportServiceEvent(service, ServiceEvent::kGuardianStartedWithoutLock,
                       "vyr_lumo_guard: " + gone + " left " + service +
                           " stopped; starting it without the board's lock: " + without);
  }
  // A stop still pending is let end first (the start waits for it).
  if (!control.StartAndWait(ServiceControl::PlainSleep, &error) &&
      control.QueryState() != ServiceState::kRunning) {
    ReportServiceEvent(service, ServiceEvent::kGuardianFailed,
                       "vyr_lumo_guard: " + gone + " left " + service +
                           " stopped, and it cannot be started again: " + error +
                           "; it stays stopped, and the board is not fed");
    return 1;
  }
  record.Clear();
  return 0;
}

}  // namespace vyr
