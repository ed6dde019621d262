#include "config/window_process.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QLibraryInfo>
#include <QLocale>
#include <QSocketNotifier>
#include <QTranslator>
#include <cstdlib>

#include "config/mainform.h"
#include "platform/linux/signals.h"

namespace vyr {

namespace {

// The window whose end the exit hook runs: set and cleared by WindowEnd on
// the main thread, read by the hook on the thread that calls exit(), which
// for a lost display is the main thread too.
Tmainform* window_at_exit = nullptr;

void EndAtExit() {
  if (window_at_exit != nullptr) window_at_exit->EndWithoutEventLoop();
}

}  // namespace

void KeepSessionBusFromAutolaunch() {
  if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS")) {
    // A transport libdbus does not know: connecting fails at once.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
  }
}

bool InstallQtRussian() {
  const QLocale russian(QLocale::Russian, QLocale::Russia);
  QLocale::setDefault(russian);
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (!translator->load(russian, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

WindowEnd::WindowEnd(Tmainform& window)
    : window_(window), signals_(std::make_unique<TerminatingSignalEvent>()) {
  if (signals_->valid()) {
    // On Linux the event is a descriptor that polls readable while set.
    notifier_ = new QSocketNotifier(signals_->handle(), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] {
      if (signals_->Take() != 0) window_.EndOnStopSignal();
    });
  }
  // exit() runs its hooks in the reverse order of their making, static
  // objects' destructors among them: made after the bus connection, this
  // hook runs while the bus can still carry the start.
  (void)QDBusConnection::systemBus();
  window_at_exit = &window_;
  static const bool registered = std::atexit(EndAtExit) == 0;
  (void)registered;
}

WindowEnd::~WindowEnd() { window_at_exit = nullptr; }

}  // namespace vyr
