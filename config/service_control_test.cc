// Service control against a fake systemd on a private bus.
#include "platform/service_control.h"

#include <QDBusObjectPath>
#include <QElapsedTimer>
#include <QTest>

#include "config/logic/service_restart.h"
#include "platform/tick.h"
#include "tests/support/linux/dbus_test_bus.h"

using vyr::ServiceControl;
using vyr::ServiceState;
using vyr::test::TestBus;

// Each test function, and each row of a data-driven one, runs on a fresh private bus, so no unit
// state or replaced method carries over to the next. A bus or fake systemd that cannot be started
// skips instead of failing.
class ServiceControlTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TestBus> bus_;
  const QString kUnit = QStringLiteral("vyr_lumo_service.service");

  // A fake systemd that knows the daemon's unit, in `state`.
  void StartSystemd(const QString& state = QStringLiteral("active")) {
    QString why;
    if (!bus_->StartFakeSystemd(kUnit, state, &why)) QSKIP(qPrintable(why));
  }

  void SetState(const QString& state) { QCOMPARE(bus_->SetUnitState(kUnit, state), QString()); }

  // Replaces the manager's `method` with `code` (dbusmock's AddMethod).
  void Override(const QString& method, const QString& code) {
    QCOMPARE(bus_->OverrideSystemdMethod(method, code), QString());
  }

  // Each call builds a new object on the test's bus, so settings made on one, such as a shorter
  // bound, do not reach the next.
  ServiceControl Control() {
    return ServiceControl(vyr::kDaemonServiceName, bus_->address().toStdString());
  }

 private slots:
  void init() {
    bus_ = std::make_unique<TestBus>();
    QString why;
    if (!bus_->Start(&why)) QSKIP(qPrintable(why));
  }
  void cleanup() { bus_.reset(); }

  // The expected state travels as an int, so the test table needs no metatype for the enum.
  void state_table_data() {
    QTest::addColumn<QString>("active_state");
    QTest::addColumn<int>("expected");
    QTest::newRow("active") << "active" << int(ServiceState::kRunning);
    QTest::newRow("inactive") << "inactive" << int(ServiceState::kStopped);
    QTest::newRow("failed") << "failed" << int(ServiceState::kStopped);
    QTest::newRow("activating") << "activating" << int(ServiceState::kPending);
    QTest::newRow("deactivating") << "deactivating" << int(ServiceState::kPending);
    QTest::newRow("reloading") << "reloading" << int(ServiceState::kPending);
  }
  void state_table() {
    QFETCH(QString, active_state);
    QFETCH(int, expected);
    // The row's text is set on the fake unit, so the state makes the whole trip over D-Bus instead
    // of being handed straight to the mapping.
    StartSystemd(active_state);
    QCOMPARE(int(Control().QueryState()), expected);
  }

  void no_systemd_or_unknown_unit_reads_as_stopped() {
    std::string why;
    // Nothing plays systemd on the bus yet. kStopped alone would look like a unit that is really
    // stopped, so the reason is checked too.
    QCOMPARE(Control().QueryState(&why), ServiceState::kStopped);
    QVERIFY2(why.find("LoadUnit") != std::string::npos, why.c_str());

    StartSystemd();
    // The fake knows only the daemon's unit, so this name is one systemd answers for but cannot
    // find.
    ServiceControl other("other.service", bus_->address().toStdString());
    QCOMPARE(other.QueryState(&why), ServiceState::kStopped);
    QVERIFY2(why.find("not found") != std::string::npos, why.c_str());
    std::string error;
    QVERIFY(!other.StopAndWait(ServiceControl::PlainSleep, &error));
    QVERIFY2(error.find("not found") != std::string::npos, error.c_str());
  }

  // Each step uses a new control, so the states compared come from the bus and not from anything
  // an object remembered.
  void stop_and_start() {
    StartSystemd(QStringLiteral("active"));
    std::string error;
    QVERIFY2(Control().StopAndWait(ServiceControl::PlainSleep, &error), error.c_str());
    QCOMPARE(Control().QueryState(), ServiceState::kStopped);
    QVERIFY2(Control().StartAndWait(ServiceControl::PlainSleep, &error), error.c_str());
    QCOMPARE(Control().QueryState(), ServiceState::kRunning);
  }

  // systemd answers StopUnit at once and the unit passes through
  // "deactivating": the wait follows the state until it is "inactive".
  void stop_waits_through_pending() {
    StartSystemd(QStringLiteral("active"));
    // The replacement answers with a job path, as a successful request does, but leaves the unit
    // halfway. Only the state can then tell when the stop is done.
    Override(QStringLiteral("StopUnit"),
             QStringLiteral("objects[self.units[args[0]]].UpdateProperties("
                            "'org.freedesktop.systemd1.Unit', {'ActiveState': 'deactivating'})\n"
                            "ret = '/org/freedesktop/systemd1/job/7'"));
    int polls = 0;
    // Stands in for the sleep without waiting, and moves the unit on at its third call. The state
    // is read before each sleep, so reads one to three see "deactivating", the fourth sees
    // "inactive", and `polls` ends at 3.
    auto sleep = [&](uint32_t) {
      if (++polls == 3) SetState(QStringLiteral("inactive"));
      return true;
    };
    std::string error;
    QVERIFY2(Control().StopAndWait(sleep, &error), error.c_str());
    QCOMPARE(polls, 3);
  }

  void stop_refused() {
    StartSystemd(QStringLiteral("active"));
    // The error is raised before any state changes, so the unit must still read as running
    // afterwards.
    Override(QStringLiteral("StopUnit"),
             QStringLiteral("raise dbus.exceptions.DBusException('Access denied',"
                            " name='org.freedesktop.DBus.Error.AccessDenied')"));
    std::string error;
    QVERIFY(!Control().StopAndWait(ServiceControl::PlainSleep, &error));
    QVERIFY2(error.find("Access denied") != std::string::npos, error.c_str());
    QCOMPARE(Control().QueryState(), ServiceState::kRunning);
  }

  // A unit that never leaves its pending state: each wait ends at the bound.
  void waits_end_at_the_bound() {
    StartSystemd(QStringLiteral("active"));
    // One script serves both directions; %1 becomes the pending state that the request leaves the
    // unit in.
    const QString stuck = QStringLiteral(
        "objects[self.units[args[0]]].UpdateProperties("
        "'org.freedesktop.systemd1.Unit', {'ActiveState': '%1'})\n"
        "ret = '/org/freedesktop/systemd1/job/7'");
    Override(QStringLiteral("StopUnit"), stuck.arg(QStringLiteral("deactivating")));
    Override(QStringLiteral("StartUnit"), stuck.arg(QStringLiteral("activating")));
    ServiceControl control = Control();
    // Short enough to keep the test quick; the default would make each of the two waits last 30
    // seconds.
    control.set_wait_bound_ms(400);
    // false is the stop and true the start. Both use the same control, so the start begins with
    // the unit stuck in "deactivating" from the stop.
    for (const bool start : {false, true}) {
      // The same clock as the control's own bound, so the two cannot round apart.
      const uint64_t begin = vyr::MonotonicMs();
      std::string error;
      const bool ok = start ? control.StartAndWait(ServiceControl::PlainSleep, &error)
                            : control.StopAndWait(ServiceControl::PlainSleep, &error);
      QVERIFY(!ok);
      QVERIFY2(error.find("after 400 ms") != std::string::npos, error.c_str());
      const uint64_t elapsed = vyr::MonotonicMs() - begin;
      // `begin` is taken before the call, so a wait that honours its bound can never measure less
      // than 400 here.
      QVERIFY2(elapsed >= 400, qPrintable(QString::number(elapsed)));
    }
    // A new control still has the default bound; the 400 belongs to `control` alone.
    QCOMPARE(Control().wait_bound_ms(), 30000u);
  }

  void start_of_a_unit_that_fails_ends_the_wait() {
    StartSystemd(QStringLiteral("inactive"));
    // The request itself succeeds and returns a job, so the failure can be learned only from the
    // unit's state.
    Override(QStringLiteral("StartUnit"),
             QStringLiteral("objects[self.units[args[0]]].UpdateProperties("
                            "'org.freedesktop.systemd1.Unit', {'ActiveState': 'failed'})\n"
                            "ret = '/org/freedesktop/systemd1/job/7'"));
    std::string error;
    QVERIFY(!Control().StartAndWait(ServiceControl::PlainSleep, &error));
    QVERIFY2(error.find("failed") != std::string::npos, error.c_str());
  }

  void background_stop_thread() {
    StartSystemd(QStringLiteral("active"));
    // A named object declared before the thread, so it outlives the thread that uses it.
    ServiceControl control = Control();
    vyr::TServiceControlThread thread(control);
    QVERIFY(thread.Start());
    // The thread's result may be read only after it has ended, so the wait comes before the
    // checks. The 10 seconds are a ceiling, not an expected duration.
    QVERIFY(thread.WaitFor(10000));
    QVERIFY2(thread.stopped_by_config(), thread.error().c_str());
    QCOMPARE(control.QueryState(), ServiceState::kStopped);
  }

  // The window's close may ask the stop to end: the wait then ends at once
  // and the flag stays clear.
  void background_stop_ends_on_terminate() {
    StartSystemd(QStringLiteral("active"));
    // The unit stays in "deactivating" for good, so the stop cannot finish by itself before
    // Terminate is called.
    Override(QStringLiteral("StopUnit"),
             QStringLiteral("objects[self.units[args[0]]].UpdateProperties("
                            "'org.freedesktop.systemd1.Unit', {'ActiveState': 'deactivating'})\n"
                            "ret = '/org/freedesktop/systemd1/job/7'"));
    ServiceControl control = Control();
    vyr::TServiceControlThread thread(control);
    QVERIFY(thread.Start());
    // Seeing kPending proves that the stop request has reached the fake. Terminating sooner could
    // end the thread before it had asked for anything.
    QTRY_COMPARE_WITH_TIMEOUT(control.QueryState(), ServiceState::kPending, 10000);
    QElapsedTimer timer;
    timer.start();
    thread.Terminate();
    QVERIFY(thread.WaitFor(10000));
    // Far below the default bound of 30 seconds, so a wait that merely ran out would not pass.
    QVERIFY(timer.elapsed() < 5000);
    QVERIFY(!thread.stopped_by_config());
    // The text tells a wait cut short apart from a refused stop or a time-out, which leave the
    // flag clear as well.
    QVERIFY2(thread.error().find("ended early") != std::string::npos, thread.error().c_str());
  }
};

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(ServiceControlTest)
#include "service_control_test.moc"
