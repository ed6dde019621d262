// The window logic tests' settings in a registry key of the test's own and
// daemon as a service of the test's own in the Wine prefix's service
// control manager.
#include "config/logic/window_test_system.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <regex>
#include <sstream>

#include "platform/settings_store.h"
#include "tests/win/installed_test_service.h"

namespace vyr::window::test {

// A key of this test's own; the logic finds it as the program finds the
// default one.
SettingsPlace::SettingsPlace(const std::string& test_name)
    : path_("HKEY_LOCAL_MACHINE\\Software\\Tolvar\\VYR Lumo logic test " + test_name) {
  Remove();
}

SettingsPlace::~SettingsPlace() { Remove(); }

void SettingsPlace::Remove() {
  const std::string sub = path_.substr(path_.find('\\') + 1);
  RegDeleteKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), KEY_WOW64_32KEY, 0);
}

void SettingsPlace::Write(const std::string& text) {
  SettingsStore store;
  std::string error;
  EXPECT_TRUE(store.OpenOrCreate(path_, &error)) << error;
  std::istringstream lines(text);
  std::string line;
  const std::regex setting(R"re((\w+) = (.*))re");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (!std::regex_match(line, m, setting)) continue;
    const std::string value = m[2];
    if (value.starts_with('"')) {
      EXPECT_TRUE(store.WriteText(m[1].str(), value.substr(1, value.size() - 2)));
    } else {
      EXPECT_TRUE(store.WriteInteger(m[1].str(), value == "true" ? 1 : std::stoi(value)));
    }
  }
}

struct DaemonStandIn::System {
  std::string test_name;
  std::unique_ptr<vyr::test::InstalledTestService> service;
  int services_made = 0;
};

DaemonStandIn::DaemonStandIn(const std::string& test_name) : system_(std::make_unique<System>()) {
  system_->test_name = test_name;
}

DaemonStandIn::~DaemonStandIn() = default;

std::shared_ptr<ServiceControl> DaemonStandIn::Prepare(bool hang_start, std::string*) {
  System& s = *system_;
  std::string why;
  s.service = std::make_unique<vyr::test::InstalledTestService>();
  // A name of each service's own: a deleted service's name stays taken
  // while the manager still holds it.
  const std::string name =
      "vyr_logic_close_" + s.test_name + "_" + std::to_string(++s.services_made);
  if (!s.service->Install(name, hang_start ? "--start-ms 6000" : "", &why)) {
    ADD_FAILURE() << why;
    return nullptr;
  }
  auto control = std::make_shared<ServiceControl>(name);
  if (!s.service->StartAndWaitRunning()) return nullptr;
  return control;
}

}  // namespace vyr::window::test
