// The window logic tests' settings in a temporary file and daemon as a unit
// of a systemd of the test's own on a private D-Bus; the Qt side of the bus
// wants a QCoreApplication, so the main is here.
#include "config/logic/window_test_system.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <filesystem>
#include <fstream>

#include "tests/support/linux/dbus_test_bus.h"

namespace vyr::window::test {

SettingsPlace::SettingsPlace(const std::string& test_name) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("window_logic_test_" + std::to_string(::getpid()) + "_" + test_name);
  std::filesystem::create_directories(dir);
  folder_ = dir.string();
  path_ = (dir / "vyr_lumo.conf").string();
  Remove();
}

SettingsPlace::~SettingsPlace() {
  Remove();
  std::filesystem::remove_all(folder_);
}

void SettingsPlace::Remove() { std::filesystem::remove(path_); }

void SettingsPlace::Write(const std::string& text) { std::ofstream(path_) << text; }

struct DaemonStandIn::System {
  const QString kUnit = QStringLiteral("vyr_lumo_service.service");
  vyr::test::TestBus bus;
  bool bus_started = false;
};

DaemonStandIn::DaemonStandIn(const std::string&) : system_(std::make_unique<System>()) {}

DaemonStandIn::~DaemonStandIn() = default;

std::shared_ptr<ServiceControl> DaemonStandIn::Prepare(bool hang_start, std::string* skip) {
  System& s = *system_;
  if (!s.bus_started) {
    QString error;
    if (!s.bus.Start(&error) ||
        !s.bus.StartFakeSystemd(s.kUnit, QStringLiteral("active"), &error)) {
      *skip = error.toStdString();
      return nullptr;
    }
    s.bus_started = true;
  }
  if (s.bus.SetUnitState(s.kUnit, QStringLiteral("active")) != QString()) return nullptr;
  if (hang_start && s.bus.HangUnitMethod(QStringLiteral("StartUnit"), s.kUnit,
                                         QStringLiteral("activating")) != QString()) {
    return nullptr;
  }
  return std::make_shared<ServiceControl>(kDaemonServiceName, s.bus.address().toStdString());
}

}  // namespace vyr::window::test

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
