/*
 * Runs a private dbus-daemon as a child process and python3-dbusmock processes as services on it,
 * so that tests make real D-Bus calls to fakes. Start has to succeed first: it sets the address
 * that the mocks get through their environment and the named connection that calls go through.
 * StartTemplate adds a mock and waits for its bus name; StartFakeSystemd builds on that and then
 * shapes the mock by calling dbusmock's own interface through Call. Errors travel as text, with an
 * empty string for success.
 */
#include "tests/support/linux/dbus_test_bus.h"

#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QSignalSpy>
#include <QStandardPaths>

namespace vyr::test {

namespace {

constexpr int kStartDeadlineMs = 20000;

// Debian's python3-dbusmock lives beside the system's interpreter, which a
// user's PATH may hide behind another one.
QString Python() {
  if (QFileInfo::exists(QStringLiteral("/usr/bin/python3")))
    return QStringLiteral("/usr/bin/python3");
  return QStandardPaths::findExecutable(QStringLiteral("python3"));
}

// Asks the process to end and kills it only after five seconds. The second wait collects the
// killed process, so that the QProcess is not destroyed while it still runs. A null pointer is
// fine: the daemon is null if Start never created it.
void Stop(QProcess* p) {
  if (p == nullptr || p->state() == QProcess::NotRunning) return;
  p->terminate();
  if (!p->waitForFinished(5000)) {
    p->kill();
    p->waitForFinished(5000);
  }
}

}  // namespace

TestBus::~TestBus() {
  if (!connection_name_.isEmpty()) QDBusConnection::disconnectFromBus(connection_name_);
  // The mocks are clients of the daemon, so they end before it does.
  for (auto& m : mocks_) Stop(m.get());
  Stop(daemon_.get());
}

bool TestBus::Start(QString* why) {
  const QString exe = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
  if (exe.isEmpty()) {
    *why = QStringLiteral("dbus-daemon is not installed (Debian package dbus-daemon)");
    return false;
  }
  daemon_ = std::make_unique<QProcess>();
  daemon_->setProgram(exe);
  // With --nofork the daemon stays the direct child that Stop can end, and --print-address=1
  // writes the address to standard output, where the loop below reads it.
  daemon_->setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                         QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
  // Keeps error output apart, so that the first line of standard output is the address and the
  // errors can go into *why.
  daemon_->setProcessChannelMode(QProcess::SeparateChannels);
  daemon_->start();
  if (!daemon_->waitForStarted(kStartDeadlineMs)) {
    *why = QStringLiteral("dbus-daemon did not start: ") + daemon_->errorString();
    return false;
  }
  QDeadlineTimer deadline(kStartDeadlineMs);
  // Waits for a complete line, since the address may arrive in pieces. The wait also fails when
  // the daemon ends early, which gives the same error with whatever it printed.
  while (!daemon_->canReadLine()) {
    if (deadline.hasExpired() ||
        !daemon_->waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
      *why = QStringLiteral("dbus-daemon printed no address: ") +
             QString::fromLocal8Bit(daemon_->readAllStandardError());
      return false;
    }
  }
  address_ = QString::fromLocal8Bit(daemon_->readLine()).trimmed();
  // Qt keeps connections in a table for the whole process, by name. The process id and the
  // object's address keep two living TestBus objects from sharing one.
  connection_name_ =
      QStringLiteral("vyr-test-bus-%1-%2").arg(getpid()).arg(reinterpret_cast<quintptr>(this));
  QDBusConnection bus = QDBusConnection::connectToBus(address_, connection_name_);
  if (!bus.isConnected()) {
    *why = QStringLiteral("cannot connect to the test bus: ") + bus.lastError().message();
    return false;
  }
  return true;
}

// Looks the connection up by the name Start registered, so each caller gets a handle to the same
// connection.
QDBusConnection TestBus::connection() const { return QDBusConnection(connection_name_); }

bool TestBus::StartTemplate(const QString& name, const QString& bus_name, QString* why) {
  const QString python = Python();
  // Tries the import in a run of its own, so that a missing module is reported as such and not as
  // a mock that ended at start.
  if (python.isEmpty() ||
      QProcess::execute(python, {QStringLiteral("-c"), QStringLiteral("import dbusmock")}) != 0) {
    *why = QStringLiteral("python3-dbusmock is not installed (Debian package python3-dbusmock)");
    return false;
  }
  QDBusConnection bus = connection();
  // Watching begins before the mock is started, so its claim of the name cannot slip by in
  // between.
  QDBusServiceWatcher watcher(bus_name, bus, QDBusServiceWatcher::WatchForRegistration);
  QSignalSpy registered(&watcher, &QDBusServiceWatcher::serviceRegistered);

  auto mock = std::make_unique<QProcess>();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Both bus variables lead to the private bus, so the mock lands there whichever of the two it
  // asks for.
  env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
  env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), address_);
  mock->setProcessEnvironment(env);
  mock->setProcessChannelMode(QProcess::ForwardedErrorChannel);
  // The mock writes a line for every call it answers. Nothing here runs an
  // event loop to drain a pipe, and once the pipe is full the mock stops
  // answering: its lines go nowhere.
  mock->setStandardOutputFile(QProcess::nullDevice());
  mock->start(python, {QStringLiteral("-m"), QStringLiteral("dbusmock"),
                       QStringLiteral("--session"), QStringLiteral("--template"), name});
  if (!mock->waitForStarted(kStartDeadlineMs)) {
    *why = QStringLiteral("dbusmock did not start: ") + mock->errorString();
    return false;
  }
  QProcess* raw = mock.get();
  // Handed over before the wait, so the destructor stops the mock even when the wait below fails.
  // The raw pointer stays valid, because a growing vector moves the unique_ptr and not the process
  // object.
  mocks_.push_back(std::move(mock));
  // Asks the bus directly, in case the name is already owned while the signal has not been
  // delivered yet.
  if (bus.interface()->isServiceRegistered(bus_name)) return true;
  QDeadlineTimer deadline(kStartDeadlineMs);
  while (registered.isEmpty()) {
    if (raw->state() == QProcess::NotRunning) {
      *why = QStringLiteral("dbusmock template %1 ended at start").arg(name);
      return false;
    }
    if (deadline.hasExpired()) {
      *why = QStringLiteral("dbusmock template %1 did not claim %2").arg(name, bus_name);
      return false;
    }
    // Runs an event loop in short slices: the signal can arrive, and between slices a mock that
    // ended or a passed deadline is noticed.
    registered.wait(100);
  }
  return true;
}

QString TestBus::Call(const QString& service, const QString& path, const QString& iface,
                      const QString& method, const QVariantList& args) {
  QDBusMessage call = QDBusMessage::createMethodCall(service, path, iface, method);
  call.setArguments(args);
  // Blocks for at most ten seconds. A timeout comes back as an error message too, so it takes the
  // same path as an error from the service.
  const QDBusMessage reply = connection().call(call, QDBus::Block, 10000);
  if (reply.type() == QDBusMessage::ReplyMessage) return {};
  return reply.errorName() + QStringLiteral(": ") + reply.errorMessage();
}

namespace {

const QString kSystemd = QStringLiteral("org.freedesktop.systemd1");
const QString kSystemdPath = QStringLiteral("/org/freedesktop/systemd1");

// The template's object path of a unit.
QString UnitPath(QString unit) {
  // Object paths allow no dots or dashes: "a-b.service" becomes
  // "/org/freedesktop/systemd1/unit/a_b_service".
  unit.replace(QLatin1Char('.'), QLatin1Char('_')).replace(QLatin1Char('-'), QLatin1Char('_'));
  return kSystemdPath + QStringLiteral("/unit/") + unit;
}

}  // namespace

bool TestBus::StartFakeSystemd(const QString& unit, const QString& state, QString* why) {
  if (!StartTemplate(QStringLiteral("systemd"), kSystemd, why)) return false;
  // The template has GetUnit only; the program loads units. Any other unit
  // is unknown, as systemd says of a unit it has no file for.
  *why = Call(kSystemd, kSystemdPath, QString::fromLatin1(kMockIface), QStringLiteral("AddMethod"),
              {QStringLiteral("org.freedesktop.systemd1.Manager"), QStringLiteral("LoadUnit"),
               QStringLiteral("s"), QStringLiteral("o"),
               QStringLiteral("if args[0] not in self.units:\n"
                              "    raise dbus.exceptions.DBusException('Unit %s not found.' % "
                              "args[0], name='org.freedesktop.systemd1.NoSuchUnit')\n"
                              "ret = self.units[args[0]]")});
  // From here each step runs only while *why is empty, so the first error is the one reported.
  if (why->isEmpty()) {
    *why = Call(kSystemd, kSystemdPath, QString::fromLatin1(kMockIface),
                QStringLiteral("AddMockUnit"), {unit});
  }
  // The unit's object must exist before its property can be set, hence after AddMockUnit.
  if (why->isEmpty()) *why = SetUnitState(unit, state);
  return why->isEmpty();
}

QString TestBus::SetUnitState(const QString& unit, const QString& state) {
  return Call(kSystemd, UnitPath(unit), QString::fromLatin1(kMockIface),
              QStringLiteral("UpdateProperties"),
              {QStringLiteral("org.freedesktop.systemd1.Unit"),
               QVariantMap{{QStringLiteral("ActiveState"), state}}});
}

QString TestBus::HangUnitMethod(const QString& method, const QString& unit, const QString& state) {
  // The code sets the state and still returns a job path, so the caller sees a job accepted. With
  // StartUnit and "activating", the unit stays at "activating" until something else changes it.
  // Both placeholders are filled by one arg call, so text put in for the first is not searched for
  // the second.
  return OverrideSystemdMethod(
      method, QStringLiteral("objects['%1'].UpdateProperties('org.freedesktop.systemd1.Unit', "
                             "{'ActiveState': '%2'})\n"
                             "ret = '/org/freedesktop/systemd1/Job/99'")
                  .arg(UnitPath(unit), state));
}

QString TestBus::OverrideSystemdMethod(const QString& method, const QString& code) {
  // "ss" is the signature of the arguments and "o" that of the result, an object path, which the
  // Python code has to leave in ret.
  return Call(kSystemd, kSystemdPath, QString::fromLatin1(kMockIface), QStringLiteral("AddMethod"),
              {QStringLiteral("org.freedesktop.systemd1.Manager"), method, QStringLiteral("ss"),
               QStringLiteral("o"), code});
}

}  // namespace vyr::test
