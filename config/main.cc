// vyr_lumo_config: the configuration program's entry.
#include <QApplication>

#include "config/logic/window_tools.h"
#include "config/mainform.h"
#include "config/window_process.h"
#include "platform/linux/signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and a
  // signal to end reaches the window's event loop instead of ending the
  // process there and then.
  vyr::BlockTerminatingSignals();
  vyr::KeepSessionBusFromAutolaunch();
  QApplication app(argc, argv);
  vyr::InstallQtRussian();
  // The application's title goes to the desktop entry, not to the window:
  // Qt would append a display name to every window title.
  QCoreApplication::setApplicationName(QStringLiteral("vyr_lumo_config"));
  vyr::WindowEnv env = vyr::SystemWindowEnv(QCoreApplication::arguments());
  env.device_tools = vyr::config::WindowDeviceToolsFactory(env.settings_path.toStdString());
  vyr::Tmainform mainform(std::move(env));
  vyr::WindowEnd end(mainform);
  mainform.show();
  const int status = QApplication::exec();
  // A loop that was quit without the window's close (a session manager's
  // end, say) still starts the daemon again.
  mainform.EndWithoutEventLoop();
  return status;
}
