// vyr_config_shots OUTPUT_FOLDER: pictures of the real window's six pages and
// its About box, drawn off screen (QT_QPA_PLATFORM=offscreen), against sample
// settings and ports of its own in a temporary folder.
#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMessageBox>
#include <QTemporaryDir>
#include <cstdio>

#include "config/mainform.h"
#include "config/message_box.h"
#include "device_link/port_list.h"
#include "ui_mainform.h"

// Builds a window whose settings, port list, dial-up list and message display all come from `env`,
// then grabs its pages and the About box. Returns 2 for a wrong argument count, 1 when a picture
// could not be saved, 0 otherwise.
int main(int argc, char** argv) {
  // QApplication picks its platform plugin while it is constructed, so the variable has to be set
  // before that. A value set by the caller is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: vyr_config_shots OUTPUT_FOLDER\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);

  QTemporaryDir work;
  const QString ports = work.filePath(QStringLiteral("ports"));
  QDir().mkpath(ports);
  for (const char* name : {"COM3", "COM4"}) {
    QFile::link(QStringLiteral("/dev/null"), ports + QLatin1Char('/') + QLatin1String(name));
  }
  const QString settings = work.filePath(QStringLiteral("settings.toml"));
  QFile file(settings);
  file.open(QIODevice::WriteOnly);
  file.write(
      "vyr_com_port = \"COM3\"\n"
      "check_addr_count = 2\n"
      "check_addr_0 = \"HTTP - detectportal.firefox.com/success.txt\"\n"
      "check_addr_1 = \"ICMP - 192.0.2.1\"\n"
      "reset_modem = true\nreset_comp = true\n"
      "log_file_path = \"/var/log/vyr_log.txt\"\n"
      "program_ctrl_process_name = \"kiosk\"\n"
      "program_ctrl_command_line = \"/usr/local/bin/kiosk --fullscreen\"\n");
  // Closing flushes the buffered text, so the window finds the whole file when it opens the path.
  file.close();

  vyr::WindowEnv env;
  env.arguments = {QStringLiteral("vyr_lumo_config"), QStringLiteral("/em")};
  env.settings_path = settings;
  env.list_ports = [ports] { return vyr::ListPortsIn(ports.toStdString(), "/nonexistent"); };
  env.list_dialup_entries = [] { return QStringList{QStringLiteral("mobile")}; };
  // The lambda below keeps a reference to `last`, so `last` is declared before the window and
  // outlives it.
  vyr::Message last;
  env.show_message = [&last](QWidget*, const vyr::Message& m) { last = m; };
  vyr::Tmainform window(std::move(env));
  window.show();

  bool ok = true;
  for (int page = 0; page < 6; ++page) {
    window.ui().lb_pages->setCurrentRow(page);
    // Lets the page change and its layout take effect before the grab.
    QApplication::processEvents();
    const QString path = out + QStringLiteral("/page%1.png").arg(page);
    // The save stands left of `&&`, so one failed picture does not keep the later ones from being
    // tried.
    ok = window.grab().save(path) && ok;
  }
  // The About text goes through `show_message` into `last` instead of a modal box, which would
  // block here with nobody to close it.
  window.ui().N4->trigger();
  // The box is a child of the window but also held by this pointer. Declared after the window, it
  // is destroyed first and leaves the parent's child list, so it is not deleted twice.
  auto box = vyr::MakeMessageBox(&window, last);
  box->show();
  QApplication::processEvents();
  ok = box->grab().save(out + QStringLiteral("/about.png")) && ok;
  box->hide();
  std::fprintf(stderr, "font in use: %s %g pt\n", qPrintable(QFontInfo(window.font()).family()),
               QFontInfo(window.font()).pointSizeF());
  return ok ? 0 : 1;
}
