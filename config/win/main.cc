// vyr_lumo_config.exe: the configuration program's entry on Windows.
#include <windows.h>
// Need the types of windows.h first.
#include <commctrl.h>
#include <shellapi.h>

#include <memory>

#include "config/logic/window_tools.h"
#include "config/win/main_window.h"
#include "device_link/port_list.h"
#include "platform/dialup.h"
#include "platform/settings_store.h"

int main() {
  // The common controls of the manifest's version 6: the standard controls
  // in the system's visual style.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  vyr::window::WindowServices services;
  int argc = 0;
  if (LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc)) {
    for (int i = 0; i < argc; ++i) services.arguments.push_back(vyr::Narrow(argv[i]));
    LocalFree(argv);
  }
  services.settings_path = vyr::SettingsPath();
  services.list_ports = [] { return vyr::ListPorts(); };
  // Filled while the window is made: its message box says what went wrong.
  vyr::win::MainForm* window = nullptr;
  services.list_dialup_entries = [&window] {
    return vyr::ListDialUpEntries([&window] {
      window->ShowMessage({vyr::window::Message::Icon::kNone,
                           std::string(vyr::window::kApplicationTitle),
                           "Не получилось выделить память"});
    });
  };
  services.device_tools = vyr::config::WindowDeviceToolsFactory(services.settings_path);
  services.log_folder = "c:\\";
  auto service = std::make_shared<vyr::ServiceControl>();
  service->set_stop_record(vyr::ServiceStopRecord::ForService(vyr::kDaemonServiceName));
  services.service = service;

  vyr::win::MainForm form(std::move(services), vyr::win::SystemDialogs());
  window = &form;
  if (!form.Create()) return 1;
  form.Show(SW_SHOWNORMAL);
  return vyr::win::MainForm::RunMessageLoop();
}
