#include "platform/service_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file.h"
#include "platform/linux/signals.h"
#include "platform/linux/systemd_unit.h"
#include "platform/process.h"
#include "platform/stop_record.h"

namespace vyr {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Every signal whose default action ends the process and that can be taken
// as a request: not the faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP,
// SIGSYS, SIGABRT), which the kernel delivers whatever the mask.
sigset_t TerminatingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                  SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT})
    sigaddset(&set, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

bool SystemdRuns() {
  struct stat st {};
  return lstat("/run/systemd/system/", &st) == 0 && S_ISDIR(st.st_mode);
}

// Sends one state datagram to the service manager's notification socket
// ($NOTIFY_SOCKET: a path, or an abstract name written with a leading '@').
void Notify(const char* state) {
  const char* path = getenv("NOTIFY_SOCKET");
  if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t len = strlen(path);
  if (len >= sizeof addr.sun_path) return;
  memcpy(addr.sun_path, path, len);
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  close(fd);
}

// Runs argv without a shell, sharing this program's terminal, and waits for
// it; true on exit status 0, else false with what failed in *error.
bool RunManagerTool(const std::vector<std::string>& argv, std::string* error) {
  ToolRun run;
  run.argv = argv;
  run.capture_output = false;
  const ToolResult result = RunTool(run);
  if (result.Succeeded()) return true;
  const std::string cmd = CommandText(argv);
  if (result.end == ToolResult::End::kNotStarted) {
    *error = "cannot run '" + cmd + "': " + strerror(result.error);
  } else {
    *error = "'" + cmd + "' failed" +
             (result.end == ToolResult::End::kExited
                  ? " with exit status " + std::to_string(result.exit_status)
                  : std::string(" by a signal"));
  }
  return false;
}

}  // namespace

void IgnoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void BlockTerminatingSignals() {
  signal(SIGPIPE, SIG_IGN);
  sigset_t set = TerminatingSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTerminatingSignal() {
  sigset_t set = TerminatingSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) return sig;
  }
}

TerminatingSignalEvent::TerminatingSignalEvent() {
  sigset_t set = TerminatingSignals();
  const int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  handle_ = fd >= 0 ? fd : kNoOsHandle;
}

TerminatingSignalEvent::~TerminatingSignalEvent() {
  if (handle_ != kNoOsHandle) ::close(handle_);
}

int TerminatingSignalEvent::Take() const {
  if (handle_ == kNoOsHandle) return 0;
  signalfd_siginfo info{};
  return ::read(handle_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)
             ? static_cast<int>(info.ssi_signo)
             : 0;
}

int WaitForStopSignal(const std::function<void()>& on_hangup) {
  sigset_t set = StopSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGTERM || sig == SIGINT) return sig;
    if (sig == SIGHUP && on_hangup) on_hangup();
  }
}

bool TakeInstanceLock(const std::string& name, std::string* error) {
  const std::string path = RuntimeDirectory() + "/" + name + ".lock";
  // Held open, never closed: the lock ends with the process, however it ends.
  // No other account may open it: one that took its flock first would keep
  // the service from starting.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot open the lock file " + path + ": " + strerror(errno);
    return false;
  }
  (void)::fchmod(fd, 0600);  // one made by an older version was open to all
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int lock_error = errno;
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    ::close(fd);
    if (lock_error != EWOULDBLOCK) {
      *error = "cannot lock " + path + ": " + strerror(lock_error);
      return false;
    }
    std::string pid = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    *error = "another instance of the service is already running" +
             (pid.empty() ? std::string() : " (pid " + pid + ")") + "; it holds " + path;
    return false;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // Should this fail, the lock still holds; only the pid shown is missing.
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, pid.data(), pid.size(), 0);
  return true;
}

void NotifyReady() { Notify("READY=1"); }
void NotifyStopping() { Notify("STOPPING=1"); }
void NotifyWatchdog() { Notify("WATCHDOG=1"); }

uint64_t WatchdogIntervalMs() {
  const char* usec = getenv("WATCHDOG_USEC");
  if (usec == nullptr || *usec == '\0') return 0;
  // The keep-alives are meant for the main process only.
  const char* pid = getenv("WATCHDOG_PID");
  if (pid != nullptr && *pid != '\0' && strtoll(pid, nullptr, 10) != getpid()) return 0;
  char* end = nullptr;
  unsigned long long value = strtoull(usec, &end, 10);
  if (*end != '\0') return 0;
  return value / 1000;
}

bool SystemIsShuttingDown() {
  if (!SystemdRuns()) return false;
  // Asked through the manager's own tool, bounded, so that a manager busy
  // with the shutdown cannot hold up the stop.
  ToolRun run;
  run.argv = {"systemctl", "is-system-running"};
  run.timeout_ms = 3000;
  return RunTool(run).output.rfind("stopping", 0) == 0;
}

ManagerKeepAlive ServiceManagerKeepAlive() {
  const uint64_t interval = WatchdogIntervalMs();
  if (interval == 0) return {};
  return ManagerKeepAlive{interval, [] { NotifyWatchdog(); }};
}

int RunService(const std::string& name, ServiceHandlers& handlers) {
  // Before any thread: a reader of standard error that went away must cost
  // the lines written there, not the process. Children get the default back.
  IgnoreBrokenPipes();
  std::string error;
  if (!TakeInstanceLock(name, &error)) {
    std::fprintf(stderr, "%s: not started: %s\n", program_invocation_short_name, error.c_str());
    return 1;
  }
  // Running again: whatever stop a tool or the window recorded is over.
  ServiceStopRecord::ForService(name).Clear();
  BlockStopSignals();
  handlers.Start();
  NotifyReady();
  WaitForStopSignal([&handlers] { handlers.ReopenLog(); });
  bool clean;
  if (SystemIsShuttingDown()) {
    clean = handlers.Stop(StopRequest::kSystemShutdown);
  } else {
    NotifyStopping();
    clean = handlers.Stop(StopRequest::kStop);
  }
  if (!clean) {
    std::fflush(nullptr);
    _exit(0);
  }
  return 0;
}

bool InstallService(const ServiceRegistration& registration, std::string* done,
                    std::string* error) {
  // Whoever reads the confirmation may go away: that costs the line, not
  // the process.
  IgnoreBrokenPipes();
  if (!InstallUnit(UnitOptionsFor(registration), error)) return false;
  *done = "installed in " + UnitDirectory();
  return true;
}

bool UninstallService(const std::string& name, std::string* error) {
  IgnoreBrokenPipes();
  return UninstallUnit(name, error);
}

// systemd removes a unit when asked; there is nothing like a deletion that
// waits for others.
bool ServiceMarkedForDeletion(const std::string&) { return false; }

std::string SelfExecutablePath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string UnitDirectory() {
  const char* dir = getenv("VYR_LUMO_UNIT_DIR");
  return dir && *dir ? dir : "/etc/systemd/system";
}

std::string UnitQuotedPath(const std::string& path) {
  std::string out = "\"";
  for (unsigned char c : path) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string UnitExecPathProblem(const std::string& path) {
  if (path.empty() || path[0] != '/') return "the program's path is not absolute: " + path;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '"' || c == '\'') {
      return "systemd cannot start a program whose path holds a quote, a backslash or a "
             "control character; move it to another folder: " +
             path;
    }
  }
  return {};
}

UnitOptions UnitOptionsFor(const ServiceRegistration& r) {
  return UnitOptions{r.name, r.description, r.exec_path, r.name};
}

std::string UnitFileText(const UnitOptions& o) {
  // The stop time-out covers the service's own stop sequence (at most 11 s).
  // KillMode=process: a program started directly for the console user (when
  // that user has no service manager of its own) must survive a stop of the
  // service, which the configuration program asks for while it holds the
  // board's port.
  //
  // The sandbox keeps what the daemon needs: root for the instance lock in
  // /run and the log wherever the settings put it outside /usr, /boot and
  // /etc; the serial devices (and pseudo-terminals for adapters behind a
  // pty); raw ICMP; changing user to start the HTTP helper and the
  // supervised program; reading another user's /proc entries (the program's
  // name and its session's environment); signalling the helpers it started
  // as other users. Home folders, /tmp and namespaces stay open because a
  // program started directly inherits this sandbox and must still work as a
  // desktop program; a system call outside the filter fails with EPERM
  // there instead of killing it. The reset history lives in the state
  // folder, kept across runs; the status file in the runtime folder, gone
  // with the service.
  return "[Unit]\n"
         "Description=" +
         o.description +
         "\n"
         "Documentation=man:vyr_ls(8)\n"
         "After=network.target systemd-logind.service\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" +
         UnitQuotedPath(o.exec_path) +
         "\n"
         "WatchdogSec=60\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "TimeoutStopSec=20\n"
         "KillMode=process\n"
         "StateDirectory=vyr_lumo\n"
         "RuntimeDirectory=vyr_lumo\n"
         "SyslogIdentifier=" +
         o.syslog_identifier +
         "\n"
         "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_NET_RAW CAP_KILL CAP_SYS_PTRACE "
         "CAP_DAC_READ_SEARCH\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=full\n"
         "PrivateMounts=yes\n"
         "DevicePolicy=closed\n"
         "DeviceAllow=char-ttyS rw\n"
         "DeviceAllow=char-ttyUSB rw\n"
         "DeviceAllow=char-ttyACM rw\n"
         "DeviceAllow=char-rfcomm rw\n"
         "DeviceAllow=char-pts rw\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallFilter=~@resources\n"
         "SystemCallErrorNumber=EPERM\n"
         "UMask=0022\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool InstallUnit(const UnitOptions& o, std::string* error) {
  if (std::string problem = UnitExecPathProblem(o.exec_path); !problem.empty()) {
    *error = problem;
    return false;
  }
  std::string dir = UnitDirectory();
  std::string path = dir + "/" + o.unit_name + ".service";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = errno == EEXIST ? "the service is already installed (" + path + " exists)"
                             : "cannot create " + path + ": " + strerror(errno);
    return false;
  }
  bool written = WriteAll(fd, UnitFileText(o));
  written = (::fsync(fd) == 0) && written;
  written = (::close(fd) == 0) && written;
  if (!written) {
    *error = "cannot write " + path + ": " + strerror(errno);
    ::unlink(path.c_str());
    return false;
  }
  if (SystemdRuns() && getenv("VYR_LUMO_UNIT_DIR") == nullptr) {
    if (!RunManagerTool({"systemctl", "daemon-reload"}, error) ||
        !RunManagerTool({"systemctl", "enable", o.unit_name + ".service"}, error)) {
      ::unlink(path.c_str());
      std::string ignored;
      RunManagerTool({"systemctl", "daemon-reload"}, &ignored);
      return false;
    }
  }
  return true;
}

bool UninstallUnit(const std::string& unit_name, std::string* error) {
  std::string path = UnitDirectory() + "/" + unit_name + ".service";
  bool managed = SystemdRuns() && getenv("VYR_LUMO_UNIT_DIR") == nullptr;
  if (managed) {
    std::string ignored;  // a unit that is not enabled is not an error
    RunManagerTool({"systemctl", "disable", unit_name + ".service"}, &ignored);
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    *error = "cannot remove " + path + ": " + strerror(errno);
    return false;
  }
  if (managed && !RunManagerTool({"systemctl", "daemon-reload"}, error)) return false;
  return true;
}

}  // namespace vyr
