// vyr_lumo_config: the configuration program's entry.
#include <QApplication>

#include "config/device_tools/window_tools.h"
#include "config/mainform.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // The application's title goes to the desktop entry, not to the window:
  // Qt would append a display name to every window title.
  QCoreApplication::setApplicationName(QStringLiteral("vyr_lumo_config"));
  vyr::WindowEnv env = vyr::SystemWindowEnv(QCoreApplication::arguments());
  env.device_tools = vyr::config::WindowDeviceToolsFactory(env.settings_path);
  vyr::Tmainform mainform(std::move(env));
  mainform.show();
  return QApplication::exec();
}
