// Figures of the configuration window's board tools, through the real window
// (offscreen) against the real board simulator on ptys:
//   1. choosing the page "Временные параметры" until the page shows the
//      board's values;
//   2. a click on "Автопоиск" until the found port is shown, with four ports
//      listed (COM3..COM6) and the board on the third tried (COM4).
// Usage: config_tools_bench [runs]     (QT_QPA_PLATFORM=offscreen is set)
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "config/logic/window_tools.h"
#include "config/mainform.h"
#include "device_link/port_list.h"
#include "tests/support/linux/processes.h"

namespace {

using vyr::test::milliseconds;

// Times two actions of the configuration window by driving its widgets and watching their text.
// The main routine first builds a world in a temporary directory, with a simulated board and
// silent ptys linked under port names, then hands the window an environment that lists only those
// ports and swallows messages. Each timed loop puts the watched widget into a known state,
// triggers the action and spins the Qt event loop until the expected text appears. The samples go
// to the summary printer, which sorts its own copy.
void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double v : ms) sum += v;
  std::printf("%-34s runs %zu  median %7.1f ms  mean %7.1f ms  min %7.1f ms  max %7.1f ms\n", what,
              ms.size(), ms[ms.size() / 2], sum / ms.size(), ms.front(), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  // At least one run, even for "0" or text that atoi turns into 0, because the summary reads the
  // first, middle and last sample without checking for an empty list.
  const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 10;

  vyr::test::TempDir dir;
  const std::string ports = dir / "ports";
  mkdir(ports.c_str(), 0755);
  setenv("VYR_LUMO_PORTS", ports.c_str(), 1);

  // COM3, COM5, COM6: ptys where nothing answers; COM4: the board.
  std::vector<std::unique_ptr<vyr::test::PtyPair>> silent;
  for (const char* name : {"COM3", "COM5", "COM6"}) {
    silent.push_back(std::make_unique<vyr::test::PtyPair>());
    if (symlink(silent.back()->slave_path().c_str(), (ports + "/" + name).c_str()) != 0) return 1;
  }
  vyr::test::Child board;
  if (!board.Start(
          {std::string(VYR_BIN_DIR) + "/vyr_lumo_sim", "--port-dir", ports, "--name", "COM4"}) ||
      board.WaitForLine("alias ", milliseconds(5000)) < 0) {
    std::fprintf(stderr, "config_tools_bench: the simulator did not start\n");
    return 1;
  }

  vyr::WindowEnv env;
  env.arguments = {QStringLiteral("vyr_lumo_config")};
  env.settings_path = QString::fromStdString(dir / "settings.toml");
  const std::string no_tty = dir / "no_tty_class";
  env.list_ports = [ports, no_tty] { return vyr::ListPortsIn(ports, no_tty); };
  env.list_dialup_entries = [] { return QStringList(); };
  env.show_message = [](QWidget*, const vyr::Message&) {};
  vyr::config::WindowDeviceTools* tools = nullptr;
  // The window's logic takes ownership of the tools, and the raw pointer is kept only to ask later
  // whether a search still runs. The path is copied here, before env is moved into the window.
  env.device_tools = [&tools,
                      path = env.settings_path.toStdString()](vyr::window::MainWindowLogic& w) {
    auto made = std::make_unique<vyr::config::WindowDeviceTools>(w, path);
    tools = made.get();
    return made;
  };
  vyr::Tmainform window(std::move(env));
  window.show();
  auto* pages = window.findChild<QListWidget*>(QStringLiteral("lb_pages"));
  auto* box = window.findChild<QComboBox*>(QStringLiteral("cb_vyr_com_port"));
  auto* period = window.findChild<QLineEdit*>(QStringLiteral("ed_oth_params_vyr_period"));
  auto* search = window.findChild<QPushButton*>(QStringLiteral("bt_autosearch_vyr_port"));
  auto* status = window.findChild<QLabel*>(QStringLiteral("lb_port_aoutofind_stat"));

  std::vector<double> fill, found;
  box->setCurrentIndex(box->findText(QStringLiteral("COM4")));
  for (int i = 0; i < runs; ++i) {
    // Leaving page 5 first matters: QListWidget reports no change when the current row is set to
    // itself, so a repeated choice would trigger nothing.
    pages->setCurrentRow(0);
    // Overwrites the "180" left by the previous run, which could otherwise end the wait at once.
    period->setText(QStringLiteral("-"));
    QElapsedTimer t;
    t.start();
    pages->setCurrentRow(5);
    if (!QTest::qWaitFor([&] { return period->isEnabled() && period->text() == "180"; }, 20000)) {
      std::fprintf(stderr, "config_tools_bench: the page was not filled\n");
      return 1;
    }
    fill.push_back(t.nsecsElapsed() / 1e6);
  }
  pages->setCurrentRow(2);
  for (int i = 0; i < runs; ++i) {
    status->setText(QString());
    QElapsedTimer t;
    t.start();
    QTest::mouseClick(search, Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return status->text().startsWith("COM4: "); }, 20000)) {
      std::fprintf(stderr, "config_tools_bench: the board was not found\n");
      return 1;
    }
    found.push_back(t.nsecsElapsed() / 1e6);
    // The port can be shown before the search has ended, so the next click waits for the end. The
    // sample is already taken, so this wait is not counted.
    if (!QTest::qWaitFor([&] { return !tools->SearchRunning(); }, 5000)) return 1;
  }
  Report("page 5 chosen -> board's values", fill);
  Report("Автопоиск clicked -> COM4 found", found);
  return 0;
}
