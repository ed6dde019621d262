// A private D-Bus for tests, with fake system services on it (python3-dbusmock
// templates), so that tests never touch the machine's own buses.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QVariantList>
#include <memory>
#include <vector>

namespace vyr::test {

class TestBus {
 public:
  TestBus() = default;
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;
  ~TestBus();

  /// Starts a bus daemon of its own. False, with the reason in *why (a missing
  /// dbus-daemon, for one), when it cannot; tests then skip.
  bool Start(QString* why);

  /// Starts a python3-dbusmock template ("systemd", "networkmanager") on the
  /// bus and waits until it owns `bus_name`. False, with the reason in *why.
  bool StartTemplate(const QString& name, const QString& bus_name, QString* why);

  /// Starts a fake systemd (the "systemd" template plus the manager's
  /// LoadUnit) that knows the one unit `unit`, in ActiveState `state`.
  bool StartFakeSystemd(const QString& unit, const QString& state, QString* why);
  /// Sets the fake unit's ActiveState; empty when it succeeded, else the error.
  QString SetUnitState(const QString& unit, const QString& state);
  /// Makes the fake manager's `method` (StartUnit, StopUnit) leave the unit
  /// in `state` instead of the state it would reach: a unit that hangs.
  QString HangUnitMethod(const QString& method, const QString& unit, const QString& state);
  /// Replaces the fake manager's `method` (two strings in, a job's path
  /// out) with the Python `code`; empty when it succeeded, else the error.
  QString OverrideSystemdMethod(const QString& method, const QString& code);

  /// A connection of this test to the bus.
  QDBusConnection connection() const;
  const QString& address() const { return address_; }

  /// Calls `method` of `iface` on the object `path` of `service`; an empty
  /// string when it succeeded, else the error.
  QString Call(const QString& service, const QString& path, const QString& iface,
               const QString& method, const QVariantList& args = {});

 private:
  std::unique_ptr<QProcess> daemon_;
  std::vector<std::unique_ptr<QProcess>> mocks_;
  QString address_;
  QString connection_name_;
};

/// dbusmock's own interface on every mock object.
inline const char* kMockIface = "org.freedesktop.DBus.Mock";

}  // namespace vyr::test
