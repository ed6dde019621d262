/*
 * Reads and changes the state of one systemd unit through blocking D-Bus calls. Every operation
 * first has the manager load the unit, which yields the object path that the property reads need.
 * A stop or start then sends its request and polls ActiveState until the wanted state, a failure,
 * the time bound or an early end of the sleep. When a stop record is set, it is claimed before the
 * stop request and released once the unit is seen running. The background thread runs the same
 * stop with its own interruptible sleep and keeps the result for whoever waits for it.
 */
#include "config/service_control.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <chrono>
#include <thread>

#include "platform/tick.h"

namespace vyr {

namespace {

const QString kSystemd = QStringLiteral("org.freedesktop.systemd1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString kManagerIface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString kUnitIface = QStringLiteral("org.freedesktop.systemd1.Unit");
const QString kPropertiesIface = QStringLiteral("org.freedesktop.DBus.Properties");
constexpr uint32_t kPollMs = 100;
// A single request that systemd answers at once; the stop and start requests
// get the rest of the bound instead, since polkit may be asking for a password.
constexpr int kQueryTimeoutMs = 5000;

// A D-Bus error always has a name, but its message text may be empty; the name then keeps the
// report from ending in nothing.
QString ErrorOf(const QDBusMessage& reply) {
  return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
}

}  // namespace

// Any text not listed here, an empty one included, reads as stopped, just as "inactive" and
// "failed" do.
ServiceState StateOfActiveState(const QString& active_state) {
  if (active_state == QLatin1String("active")) return ServiceState::kRunning;
  if (active_state == QLatin1String("activating") ||
      active_state == QLatin1String("deactivating") || active_state == QLatin1String("reloading")) {
    return ServiceState::kPending;
  }
  return ServiceState::kStopped;
}

ServiceControl::ServiceControl(QDBusConnection bus, QString unit)
    : bus_(std::move(bus)), unit_(std::move(unit)) {}

// Nothing can interrupt this sleep, so it never asks for the wait to end early.
bool ServiceControl::PlainSleep(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return true;
}

bool ServiceControl::LoadUnit(QString* path, QString* error) const {
  // GetUnit fails for an installed unit that systemd has not loaded yet;
  // LoadUnit loads it (or reports a unit it does not know as not-found).
  QDBusMessage call = QDBusMessage::createMethodCall(kSystemd, kManagerPath, kManagerIface,
                                                     QStringLiteral("LoadUnit"));
  call << unit_;
  const QDBusMessage reply = bus_.call(call, QDBus::Block, kQueryTimeoutMs);
  // Time-outs and a lost connection also arrive as error messages, so the type check covers them
  // along with systemd's own refusals.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    if (error != nullptr) *error = QStringLiteral("LoadUnit %1: %2").arg(unit_, ErrorOf(reply));
    return false;
  }
  *path = reply.arguments().first().value<QDBusObjectPath>().path();
  // An argument of another type converts to an empty object path, which must not be used as the
  // target of later calls.
  if (path->isEmpty()) {
    if (error != nullptr) *error = QStringLiteral("LoadUnit %1: no object path").arg(unit_);
    return false;
  }
  return true;
}

// Properties.Get wraps its result in a D-Bus variant, so the value is unwrapped twice: first the
// QDBusVariant, then the QVariant inside it. *state is written only on success.
bool ServiceControl::ReadActiveState(const QString& path, QString* state, QString* error) const {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kSystemd, path, kPropertiesIface, QStringLiteral("Get"));
  call << kUnitIface << QStringLiteral("ActiveState");
  const QDBusMessage reply = bus_.call(call, QDBus::Block, kQueryTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
    if (error != nullptr)
      *error = QStringLiteral("ActiveState of %1: %2").arg(unit_, ErrorOf(reply));
    return false;
  }
  *state = reply.arguments().first().value<QDBusVariant>().variant().toString();
  return true;
}

// A failed read counts as no job, so a start that sees "inactive" then gives up instead of polling
// on.
bool ServiceControl::HasPendingJob(const QString& path) const {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kSystemd, path, kPropertiesIface, QStringLiteral("Get"));
  call << kUnitIface << QStringLiteral("Job");
  const QDBusMessage reply = bus_.call(call, QDBus::Block, kQueryTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  // Job is a (uo) pair whose id is 0 when no job is queued.
  const QDBusArgument arg =
      reply.arguments().first().value<QDBusVariant>().variant().value<QDBusArgument>();
  uint32_t id = 0;
  QDBusObjectPath job;
  // The fields must be taken in the order of the pair, id before path, between the begin and end
  // calls.
  arg.beginStructure();
  arg >> id >> job;
  arg.endStructure();
  return id != 0;
}

ServiceState ServiceControl::QueryState(QString* why) const {
  QString path;
  QString state;
  // The path is filled only when LoadUnit succeeds; the short circuit keeps the second request
  // from running without it.
  if (!LoadUnit(&path, why) || !ReadActiveState(path, &state, why)) return ServiceState::kStopped;
  return StateOfActiveState(state);
}

// Sends `method` for the unit and polls until it reads as wanted. The reply to the request only
// means that the job was accepted, so success is judged by ActiveState alone. *error is written
// only on failure.
bool ServiceControl::Change(const char* method, bool start, const SleepFn& sleep,
                            QString* error) const {
  // The clock starts before the first request, so time spent loading the unit or at a password
  // prompt counts against the bound.
  const uint64_t begin = MonotonicMs();
  auto elapsed = [begin] { return MonotonicMs() - begin; };
  auto fail = [error](QString text) {
    if (error != nullptr) *error = std::move(text);
    return false;
  };

  QString path;
  if (!LoadUnit(&path, error)) return false;

  QDBusMessage call = QDBusMessage::createMethodCall(kSystemd, kManagerPath, kManagerIface,
                                                     QString::fromLatin1(method));
  call << unit_ << QStringLiteral("replace");
  // Without this flag polkit would refuse at once, rather than prompt, where the action needs a
  // password.
  call.setInteractiveAuthorizationAllowed(true);
  const QDBusMessage reply = bus_.call(call, QDBus::Block, static_cast<int>(bound_ms_));
  if (reply.type() != QDBusMessage::ReplyMessage) {
    return fail(
        QStringLiteral("%1 %2: %3").arg(QString::fromLatin1(method), unit_, ErrorOf(reply)));
  }

  const ServiceState wanted = start ? ServiceState::kRunning : ServiceState::kStopped;
  QString last_state = QStringLiteral("unknown");
  for (;;) {
    QString state;
    QString read_error;
    // A failed read does not end the wait: the next poll may succeed. The time-out text then names
    // the last state that was read, or "unknown" if there was none.
    if (ReadActiveState(path, &state, &read_error)) {
      last_state = state;
      if (StateOfActiveState(state) == wanted) return true;
      // "inactive" right after a start request may only mean that the job is still queued, so it
      // is final only when no job is left. A stop needs no such test, since "failed" and
      // "inactive" both count as stopped.
      if (start && (state == QLatin1String("failed") ||
                    (state == QLatin1String("inactive") && !HasPendingJob(path)))) {
        return fail(QStringLiteral("%1 did not start: it is %2").arg(unit_, state));
      }
    }
    // Checked after the state, so the unit is read at least once even when the request itself used
    // up the whole bound.
    if (elapsed() >= bound_ms_) {
      return fail(QStringLiteral("%1 still %2 after %3 ms").arg(unit_, last_state).arg(bound_ms_));
    }
    const uint32_t left = static_cast<uint32_t>(bound_ms_ - elapsed());
    // The last sleep is cut to what remains: with a bound of 30000 ms and 29960 ms gone it is 40
    // ms, not 100.
    if (!sleep(left < kPollMs ? left : kPollMs)) {
      return fail(QStringLiteral("wait for %1 ended early").arg(unit_));
    }
  }
}

bool ServiceControl::StopAndWait(const SleepFn& sleep, QString* error) const {
  // A failure to write the record does not hold the stop up: the record
  // only matters should this process die before it starts the unit again.
  if (stop_record_) stop_record_->Claim();
  const bool stopped = Change("StopUnit", false, sleep, error);
  // The record is dropped only if the unit is seen running. One still pending after a time-out may
  // yet stop, and the record then still tells who asked for it.
  if (!stopped && stop_record_ && QueryState() == ServiceState::kRunning) stop_record_->Release();
  return stopped;
}

// A failed start keeps the record, since the unit may still be down because of the stop it
// describes.
bool ServiceControl::StartAndWait(const SleepFn& sleep, QString* error) const {
  const bool started = Change("StartUnit", true, sleep, error);
  if (started && stop_record_) stop_record_->Release();
  return started;
}

// Without a record there is nothing to take over, and *gone is left as it was.
bool ServiceControl::TakeOverOrphanedStop(ProcessId* gone) const {
  return stop_record_ && stop_record_->TakeOverOrphan(gone);
}

void TServiceControlThread::Execute() {
  QString error;
  // The thread's own Sleep is passed in, so a request to terminate can end the wait between two
  // polls.
  const bool stopped = control_.StopAndWait([this](uint32_t ms) { return Sleep(ms); }, &error);
  error_ = error;
  // Stored last, with release order, so a reader that sees true also sees the error text written
  // before it.
  stopped_by_config_.store(stopped, std::memory_order_release);
}

}  // namespace vyr
