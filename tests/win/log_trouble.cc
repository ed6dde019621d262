// The service's log on a path that cannot be used, as the daemon runs it:
// the log's trouble goes to the system's log of services under the event
// source "vyr_log_trouble", once however often the log is opened and
// written. log_trouble_events.sh reads what reached the event log.
//   vyr_log_trouble.exe PATH
#include <string>

#include "service/log.h"

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : "";
  vyr::LogSetSystemLogSource("vyr_log_trouble");
  vyr::LogConfigure(path, 1024);
  for (int i = 0; i < 3; ++i) {
    vyr::LogOpen();
    vyr::LogWrite("line " + std::to_string(i));
  }
  vyr::LogFlush(2000);
  return vyr::LogShutdown(2000) ? 0 : 1;
}
