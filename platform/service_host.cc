/*
 * Ties a Linux daemon to systemd, both while it runs and when it is installed. Stop signals are
 * blocked first and then taken synchronously by one waiting thread, while readiness, stopping and
 * watchdog messages go to the manager through sd_notify. Installing writes a unit file whose
 * settings match those messages, then has systemctl reload and enable it; uninstalling goes the
 * other way. Setting VYR_LUMO_UNIT_DIR to a folder redirects the unit file there and leaves
 * systemctl out.
 */
#include "platform/service_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vyr {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // SIGHUP is blocked with the others but WaitForStopSignal discards it, so a hangup does not end
  // the service.
  sigaddset(&set, SIGHUP);
  return set;
}

// sd_booted gives 0 without systemd and a negative number on error; both count as not running.
bool SystemdRuns() { return sd_booted() > 0; }

// Runs argv without a shell and waits for it; true on exit status 0.
bool RunTool(const std::vector<std::string>& argv, std::string* error) {
  // The pointers refer to the strings in `argv`, and the list is built before the fork so that the
  // child need not allocate.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    *error = "fork failed: " + std::string(strerror(errno));
    return false;
  }
  if (pid == 0) {
    // A blocked signal mask survives fork and exec; without this reset the tool would start with
    // the service's stop signals blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit keeps the child from running the parent's exit
    // handlers or flushing its copied buffers, and the parent reports exit status 127.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  *error = "'" + cmd + "' failed" +
           (WIFEXITED(status) ? " with exit status " + std::to_string(WEXITSTATUS(status))
                              : std::string(" by a signal"));
  return false;
}

}  // namespace

// Call this before other threads start: they inherit the mask, and a thread left with these
// signals unblocked could receive one and end the process by its default action.
void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Needs BlockStopSignals first, since sigwait expects its signals to be blocked. Returns SIGTERM
// or SIGINT, whichever came.
int WaitForStopSignal() {
  sigset_t set = StopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGTERM || sig == SIGINT) return sig;
  }
}

// The 0 keeps NOTIFY_SOCKET in the environment for later calls. Where it is not set, as in a run
// from a terminal, these calls do nothing.
void NotifyReady() { sd_notify(0, "READY=1"); }
void NotifyStopping() { sd_notify(0, "STOPPING=1"); }
void NotifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }

// The manager's limit in milliseconds, or 0 when it expects no watchdog messages. WatchdogSec=60
// arrives as 60000000 microseconds and gives 60000; NotifyWatchdog must be called more often than
// that.
uint64_t WatchdogIntervalMs() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) > 0) return usec / 1000;
  return 0;
}

// Every failure on the way, from no systemd to an unreadable property, reads as "not shutting
// down".
bool SystemIsShuttingDown() {
  if (!SystemdRuns()) return false;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  char* state = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  bool stopping = false;
  if (sd_bus_get_property_string(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager", "SystemState", &err,
                                 &state) >= 0 &&
      state != nullptr) {
    stopping = std::strcmp(state, "stopping") == 0;
  }
  // The string read from the bus belongs to the caller; when the read failed it is still null,
  // which free accepts.
  free(state);
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
  return stopping;
}

std::string SelfExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the length has to come from `n`.
  return std::string(buf, static_cast<size_t>(n));
}

std::string UnitDirectory() {
  const char* dir = getenv("VYR_LUMO_UNIT_DIR");
  return dir && *dir ? dir : "/etc/systemd/system";
}

// Type=notify makes systemd treat the start as complete only after NotifyReady, and
// NotifyAccess=main accepts messages from the main process alone. The quotes around exec_path keep
// a path with blanks in one piece.
std::string UnitFileText(const UnitOptions& o) {
  // The stop time-out covers the service's own stop sequence (at most 11 s).
  // KillMode=process: the program the service keeps running for the console
  // user must survive a stop of the service (the configuration program stops
  // it while it holds the board's port). The sandbox leaves the file system
  // and devices open, since that program inherits it; it removes what neither
  // needs.
  return "[Unit]\n"
         "Description=" +
         o.description +
         "\n"
         "After=network.target systemd-logind.service\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=\"" +
         o.exec_path +
         "\"\n"
         "WatchdogSec=60\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "TimeoutStopSec=20\n"
         "KillMode=process\n"
         "SyslogIdentifier=" +
         o.syslog_identifier +
         "\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictNamespaces=yes\n"
         "LockPersonality=yes\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "SystemCallArchitectures=native\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool InstallUnit(const UnitOptions& o, std::string* error) {
  std::string dir = UnitDirectory();
  std::string path = dir + "/" + o.unit_name + ".service";
  // O_EXCL makes an existing unit an error, so an administrator's edited file is not overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = errno == EEXIST ? "the service is already installed (" + path + " exists)"
                             : "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  std::string text = UnitFileText(o);
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The call stands before `written` so that fsync and, below, close run even after a failed
  // write; the other order would skip them and leak the descriptor.
  written = (::fsync(fd) == 0) && written;
  written = (::close(fd) == 0) && written;
  if (!written) {
    *error = "cannot write " + path + ": " + strerror(errno);
    ::unlink(path.c_str());
    return false;
  }
  if (SystemdRuns() && getenv("VYR_LUMO_UNIT_DIR") == nullptr) {
    if (!RunTool({"systemctl", "daemon-reload"}, error) ||
        !RunTool({"systemctl", "enable", o.unit_name + ".service"}, error)) {
      ::unlink(path.c_str());
      // With the file gone, a second reload makes the manager forget the unit. Its own error is
      // dropped so that *error keeps the first cause.
      std::string ignored;
      RunTool({"systemctl", "daemon-reload"}, &ignored);
      return false;
    }
  }
  return true;
}

// Disables and removes the unit but does not stop a running service. Disabling comes first, while
// systemctl can still find the file.
bool UninstallUnit(const std::string& unit_name, std::string* error) {
  std::string path = UnitDirectory() + "/" + unit_name + ".service";
  bool managed = SystemdRuns() && getenv("VYR_LUMO_UNIT_DIR") == nullptr;
  if (managed) {
    std::string ignored;  // a unit that is not enabled is not an error
    RunTool({"systemctl", "disable", unit_name + ".service"}, &ignored);
  }
  // A file already gone counts as removed, so uninstalling twice succeeds and the reload still
  // follows.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    *error = "cannot remove " + path + ": " + strerror(errno);
    return false;
  }
  if (managed && !RunTool({"systemctl", "daemon-reload"}, error)) return false;
  return true;
}

}  // namespace vyr
