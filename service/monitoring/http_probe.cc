/*
 * Decides whether a web address is reachable by running a separate helper program and judging its
 * exit code and the status it prints. HttpProbe gathers the helper's path, the URL and the time
 * limit for RunHttpProbeHelper, which spawns the helper with its output on a pipe and then waits
 * on that output, the deadline and the wake descriptor together. Once the helper is spawned, it is
 * reaped either in the wait loop or by KillAndReap. HelperFault then tells a broken helper from a
 * plain network failure.
 */
#include "service/monitoring/http_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace vyr {
namespace {

constexpr int64_t kHelperBoundS = 60;
// Gives the helper time to end by its own bound before the caller kills it: 60 * 1000 + 5000 =
// 65000 ms.
constexpr int64_t kMarginMs = 5000;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Kills the helper's whole process group and reaps the helper.
void KillAndReap(pid_t pid) {
  // A negative pid addresses a process group; the helper leads one whose id equals its pid,
  // because it is spawned with process group 0.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The helper's exit codes: 0 reachable, 1 another status (both print the
// status), 2 no status (the network's answer, not a fault), 3 it could not
// set itself up. Anything else means the helper is broken.
std::string HelperFault(int exit_status, bool printed_status) {
  if (WIFSIGNALED(exit_status)) {
    const int sig = WTERMSIG(exit_status);
    // Null for a number without a known name, which then stands alone; signal 11 gives "ended by
    // signal 11 (SIGSEGV)".
    const char* name = sigabbrev_np(sig);
    return "ended by signal " + std::to_string(sig) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : "");
  }
  if (!WIFEXITED(exit_status)) return "ended abnormally";
  const int code = WEXITSTATUS(exit_status);
  if (code == 2) return {};
  if (code == 3) return "could not set itself up (exit code 3)";
  if (code > 3) return "exited with code " + std::to_string(code);
  // Just codes 0 and 1 get here, and both promise a printed status.
  if (!printed_status) return "gave no status (exit code " + std::to_string(code) + ")";
  return {};
}

}  // namespace

std::string BuildProbeUrl(const std::string& host) {
  std::string lower = Lower(host);
  if (lower.find("http://") != std::string::npos) return host;
  if (lower.rfind("https://", 0) == 0) return host;
  return "http://" + host;
}

std::string HttpProbeHelperPath() {
  if (const char* path = std::getenv("VYR_HTTP_PROBE"); path != nullptr && *path != '\0') {
    return path;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  // readlink writes no terminating zero, so the length it returns marks the end of the path.
  if (n <= 0) return "vyr_http_probe";
  std::string_view exe(self, static_cast<size_t>(n));
  return std::string(exe.substr(0, exe.rfind('/') + 1)) + "vyr_http_probe";
}

int64_t HttpProbeLimitMs() {
  int64_t bound_s = kHelperBoundS;
  if (const char* text = std::getenv("VYR_HTTP_PROBE_TIMEOUT_S"); text != nullptr) {
    // Text without a number gives 0 and fails the range check, so "x", "0" and "61" keep 60 s,
    // while "1" gives 6000 ms in total.
    long value = std::strtol(text, nullptr, 10);
    if (value >= 1 && value <= kHelperBoundS) bound_s = value;
  }
  return bound_s * 1000 + kMarginMs;
}

bool RunHttpProbeHelper(const std::string& helper, const std::string& url, int64_t limit_ms,
                        const WakeFd* wake, int* status, std::string* helper_fault) {
  if (status != nullptr) *status = 0;
  std::string ignored_fault;
  std::string& fault = helper_fault != nullptr ? *helper_fault : ignored_fault;
  fault.clear();
  // A wake signalled before the call ends it here, with status 0, no fault and no process started.
  if (wake != nullptr && wake->Signalled()) return false;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else of the daemon (serial port, log) reaches the helper, even a
  // descriptor someone opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  // An exec keeps blocked and ignored signals, so the helper would otherwise start with the
  // daemon's signal setup.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A group of its own, so that a kill reaches anything it might start.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_USEVFORK);
  char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, helper.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The pipe reports end of file only when no write end is open, so keeping this one would hold
  // the loop until the deadline.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    fault = std::string("cannot be started: ") + std::strerror(spawned);
    return false;
  }

  // Gives -1 where the kernel has no pidfd; the loop below then polls in short slices.
  const int exit_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const int64_t deadline = NowMs() + std::max<int64_t>(limit_ms, 0);
  std::string text;
  bool eof = false;
  bool aborted = false;
  int exit_status = 0;
  bool reaped = false;
  bool woken = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {wake != nullptr ? wake->fd() : -1, POLLIN, 0}};
  while (!reaped) {
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      aborted = true;
      break;
    }
    if (eof) {
      // The helper closed its output and is exiting. A pidfd becomes readable
      // at its end; without one, look in short slices.
      fds[0].fd = exit_fd;
      if (exit_fd < 0) left = std::min<int64_t>(left, 10);
    }
    int ready = poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 1000)));
    if (ready < 0 && errno != EINTR) {
      aborted = true;
      break;
    }
    // Looked at before the output, so a wake wins even when a status arrives in the same poll.
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      aborted = true;
      woken = true;
      break;
    }
    // Any event counts, because a helper that closes its output without writing may raise POLLHUP
    // alone; the read then returns 0 and sets eof.
    if (!eof && ready > 0 && fds[0].revents != 0) {
      char buffer[64];
      ssize_t n = read(out[0], buffer, sizeof(buffer));
      // Output beyond the cap is still read but dropped, so a talkative helper does not block on a
      // full pipe.
      if (n > 0 && text.size() < 64) text.append(buffer, static_cast<size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) eof = true;
    }
    if (eof) {
      pid_t done = waitpid(pid, &exit_status, WNOHANG);
      // ECHILD means the child has already been reaped elsewhere; exit_status then stays 0 and the
      // printed text decides.
      if (done == pid || (done < 0 && errno == ECHILD)) reaped = true;
    }
  }
  close(out[0]);
  if (exit_fd >= 0) close(exit_fd);
  if (aborted) {
    KillAndReap(pid);
    // The helper bounds its own request; running past that is its fault.
    if (!woken) fault = "did not end within " + std::to_string(limit_ms) + " ms and was killed";
    return false;
  }

  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  bool three_digits = text.size() == 3 && std::all_of(text.begin(), text.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; });
  // The digit check keeps stoi from throwing; a 404 is stored here although the result is false.
  if (status != nullptr && three_digits) *status = std::stoi(text);
  fault = HelperFault(exit_status, three_digits);
  bool exited_ok = WIFEXITED(exit_status) && WEXITSTATUS(exit_status) == 0;
  return exited_ok && (text == "200" || text == "302");
}

bool HttpProbe(const std::string& host, const WakeFd* wake, std::string* helper_fault) {
  return RunHttpProbeHelper(HttpProbeHelperPath(), BuildProbeUrl(host), HttpProbeLimitMs(), wake,
                            nullptr, helper_fault);
}

}  // namespace vyr
