// What the configuration program does as a process around its window: it
// starts no session bus of its own, Qt's own texts are Russian, and however
// it is told to go (a stop signal, a lost display, a quit of its loop) the
// window's end runs, so that the daemon it stopped is started again.
#pragma once

#include <QObject>
#include <memory>

class QSocketNotifier;

namespace vyr {

class TerminatingSignalEvent;
class Tmainform;

/// Without a session bus in the environment (pkexec starts the program with
/// a clean one), Qt's use of it (accessibility, the global menu) would make
/// libdbus autolaunch a bus daemon on the display that outlives the window.
/// Names an address that cannot be reached instead, so that nothing is
/// started. Call it before the application object is made.
void KeepSessionBusFromAutolaunch();

/// Loads Qt's Russian translations (the file dialog, the edit fields' menus,
/// standard buttons) into the application. False when none is installed.
bool InstallQtRussian();

/// For the life of this object, a signal that asks the program to end
/// (SIGTERM, SIGINT, SIGHUP and the others BlockTerminatingSignals() takes)
/// closes `window` the normal way (Tmainform::EndOnStopSignal), and an end
/// of the process by exit() before the window closed (Qt's way out when the
/// display's connection is lost) still runs Tmainform::EndWithoutEventLoop.
/// Needs those signals blocked in every thread (BlockTerminatingSignals()
/// first in main). One per program, made on the main thread.
class WindowEnd : public QObject {
 public:
  explicit WindowEnd(Tmainform& window);
  ~WindowEnd() override;

 private:
  Tmainform& window_;
  std::unique_ptr<TerminatingSignalEvent> signals_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace vyr
