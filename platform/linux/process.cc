#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

#include "platform/wake_event.h"

extern char** environ;

namespace vyr {

static_assert(sizeof(uid_t) == sizeof(UserId) && sizeof(gid_t) == sizeof(GroupId) &&
                  sizeof(pid_t) == sizeof(ProcessId),
              "the platform's account and process numbers hold the system's");

namespace {

// Everything the children need, prepared before fork so that they only read
// memory and make system calls.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<const char*> candidates;
  const SpawnCredentials* credentials = nullptr;
  const char* working_dir = nullptr;  // null: the caller's
  int devnull = -1;
  int stdout_fd = -1;  // -1: stdout goes to devnull too
  int report_fd = -1;
  int max_fd = 0;
};

[[noreturn]] void ReportAndExit(int report_fd, int err) {
  ssize_t ignored = write(report_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// Runs in the grandchild: async-signal-safe calls only.
[[noreturn]] void ExecProgram(const ChildPlan& plan) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  for (int fd = 0; fd <= 2; ++fd) {
    const int from = fd == 1 && plan.stdout_fd >= 0 ? plan.stdout_fd : plan.devnull;
    if (dup2(from, fd) < 0) ReportAndExit(plan.report_fd, errno);
  }

  if (plan.credentials != nullptr) {
    // Raw system calls: the libc wrappers coordinate all threads of the
    // process, which after fork are gone and cannot answer.
    const SpawnCredentials& c = *plan.credentials;
    if (syscall(SYS_setgroups, c.groups.size(), c.groups.data()) != 0) {
      ReportAndExit(plan.report_fd, errno);
    }
    if (syscall(SYS_setresgid, c.gid, c.gid, c.gid) != 0) ReportAndExit(plan.report_fd, errno);
    if (syscall(SYS_setresuid, c.uid, c.uid, c.uid) != 0) ReportAndExit(plan.report_fd, errno);
  }

  // As the new identity: a folder that user may not enter is not entered.
  if (plan.working_dir != nullptr && chdir(plan.working_dir) != 0)
    ReportAndExit(plan.report_fd, errno);

  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.max_fd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  int err = ENOENT;
  bool denied = false;
  for (const char* candidate : plan.candidates) {
    execve(candidate, plan.argv.data(), plan.envp.data());
    err = errno;
    if (err == EACCES) {
      denied = true;
    } else if (err != ENOENT && err != ENOTDIR && err != ELOOP && err != ENAMETOOLONG &&
               err != ESTALE) {
      break;  // the file was found but cannot run; searching on would hide why
    }
  }
  if (denied && (err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG ||
                 err == ESTALE || err == EACCES)) {
    err = EACCES;
  }
  ReportAndExit(plan.report_fd, err);
}

// Runs in the intermediate child: async-signal-safe calls only.
[[noreturn]] void ForkProgram(const ChildPlan& plan) {
  setsid();
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  pid_t pid = _Fork();
#else
  pid_t pid = fork();
#endif
  if (pid < 0) ReportAndExit(plan.report_fd, errno);
  if (pid == 0) ExecProgram(plan);
  _exit(0);
}

// The errno a forked child reported on `report_read` (0: none, it ran);
// closes the pipe.
int ReadExecReport(int report_read) {
  int err = 0;
  size_t got = 0;
  while (got < sizeof err) {
    ssize_t r = read(report_read, reinterpret_cast<char*>(&err) + got, sizeof err - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(report_read);
  if (got == 0) return 0;
  return got < sizeof err || err == 0 ? EIO : err;
}

}  // namespace

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) env.emplace_back(*p);
  return env;
}

int SpawnDetached(const SpawnRequest& request) {
  if (request.argv.empty() || request.argv[0].empty()) return EINVAL;

  const char* path_value = nullptr;
  for (const std::string& var : request.env) {
    if (var.compare(0, 5, "PATH=") == 0) path_value = var.c_str() + 5;
  }
  std::vector<std::string> candidates = ExecCandidates(request.argv[0], path_value);

  ChildPlan plan;
  for (const std::string& arg : request.argv) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  for (const std::string& var : request.env) plan.envp.push_back(const_cast<char*>(var.c_str()));
  plan.envp.push_back(nullptr);
  for (const std::string& c : candidates) plan.candidates.push_back(c.c_str());
  if (request.credentials) plan.credentials = &*request.credentials;
  if (!request.working_dir.empty()) plan.working_dir = request.working_dir.c_str();
  long open_max = sysconf(_SC_OPEN_MAX);
  plan.max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

  // The descriptors live above 2 so that the dup2 calls in the child cannot
  // overwrite one of them.
  int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return errno;
  plan.devnull = fcntl(devnull, F_DUPFD_CLOEXEC, 3);
  close(devnull);
  if (plan.devnull < 0) return errno;

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    close(plan.devnull);
    return err;
  }
  int report_read = fds[0];
  plan.report_fd = fds[1];
  if (plan.report_fd <= 2) {
    plan.report_fd = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    close(fds[1]);
  }

  // Signals stay blocked across fork so that no handler of the service runs
  // in a child before the dispositions are reset there.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = plan.report_fd < 0 ? -1 : fork();
  int fork_err = errno;
  if (pid == 0) ForkProgram(plan);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  if (plan.report_fd >= 0) close(plan.report_fd);
  close(plan.devnull);
  if (pid < 0) {
    close(report_read);
    return fork_err;
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  return ReadExecReport(report_read);
}

namespace {

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits for `pid` without a time limit; its wait status.
int Reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

void SetEnd(int status, ToolResult* result) {
  if (WIFEXITED(status)) {
    result->end = ToolResult::End::kExited;
    result->exit_status = WEXITSTATUS(status);
  } else {
    result->end = ToolResult::End::kSignalled;
    result->signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
}

// Waits for a started tool as `run` asks, reading its output from
// `out_read` (-1: none) and closing it; kills and reaps it on a time-out or
// a cancel.
void FinishTool(const ToolRun& run, pid_t pid, int out_read, ToolResult* result) {
  const int cancel_fd = run.cancel != nullptr ? run.cancel->handle() : -1;
  if (!run.capture_output && run.timeout_ms < 0 && cancel_fd < 0) {
    SetEnd(Reap(pid), result);
    return;
  }

  // A pidfd becomes readable when the tool ends; without one (an old
  // kernel) the wait looks in short slices.
  const int exit_fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  const int64_t deadline = run.timeout_ms < 0 ? INT64_MAX : SteadyMs() + run.timeout_ms;
  int read_fd = out_read;
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    const int64_t left = deadline == INT64_MAX ? 1000 : deadline - SteadyMs();
    if (left <= 0) {
      result->end = ToolResult::End::kTimedOut;
      break;
    }
    int slice = static_cast<int>(std::min<int64_t>(left, 1000));
    if (read_fd < 0 && exit_fd < 0) slice = std::min(slice, 10);
    pollfd fds[3] = {
        {read_fd, POLLIN, 0}, {read_fd < 0 ? exit_fd : -1, POLLIN, 0}, {cancel_fd, POLLIN, 0}};
    const int ready = poll(fds, 3, slice);
    if (ready < 0 && errno != EINTR) {
      result->end = ToolResult::End::kCancelled;
      break;
    }
    if (ready > 0 && (fds[2].revents & POLLIN)) {
      result->end = ToolResult::End::kCancelled;
      break;
    }
    if (ready > 0 && fds[0].revents != 0) {
      char buffer[4096];
      const ssize_t n = read(read_fd, buffer, sizeof buffer);
      if (n > 0) {
        const size_t room = run.output_limit - std::min(run.output_limit, result->output.size());
        result->output.append(buffer, std::min(room, static_cast<size_t>(n)));
      }
      // At the end of its output the tool is exiting: wait for that next.
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) read_fd = -1;
    }
    if (read_fd < 0) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) reaped = true;
    }
  }
  if (out_read >= 0) close(out_read);
  if (exit_fd >= 0) close(exit_fd);
  if (reaped) {
    SetEnd(status, result);
  } else {
    if (run.capture_output) kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    Reap(pid);
  }
}

// Starts a captured tool run by fork and exec, for what posix_spawn cannot
// do (another identity, another environment). Returns 0 with *pid set, or an
// errno. *report_read receives the pipe on which the child reports an exec
// failure (end of file when the tool ran).
int ForkTool(const ToolRun& run, int out_fd, pid_t* pid, int* report_read) {
  std::vector<std::string> env = run.env ? *run.env : CurrentEnvironment();
  const char* path_value = nullptr;
  for (const std::string& var : env) {
    if (var.compare(0, 5, "PATH=") == 0) path_value = var.c_str() + 5;
  }
  std::vector<std::string> candidates = ExecCandidates(run.argv[0], path_value);
  ChildPlan plan;
  for (const std::string& arg : run.argv) plan.argv.push_back(const_cast<char*>(arg.c_str()));
  plan.argv.push_back(nullptr);
  for (const std::string& var : env) plan.envp.push_back(const_cast<char*>(var.c_str()));
  plan.envp.push_back(nullptr);
  for (const std::string& c : candidates) plan.candidates.push_back(c.c_str());
  if (run.credentials) plan.credentials = &*run.credentials;
  long open_max = sysconf(_SC_OPEN_MAX);
  plan.max_fd = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
  // Above 2, so that the dup2 calls in the child cannot overwrite them.
  plan.devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (plan.devnull < 0) return errno;
  if (plan.devnull <= 2) {
    const int moved = fcntl(plan.devnull, F_DUPFD_CLOEXEC, 3);
    close(plan.devnull);
    plan.devnull = moved;
    if (plan.devnull < 0) return errno;
  }
  plan.stdout_fd = fcntl(out_fd, F_DUPFD_CLOEXEC, 3);
  int fds[2];
  if (plan.stdout_fd < 0 || pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    if (plan.stdout_fd >= 0) close(plan.stdout_fd);
    close(plan.devnull);
    return err;
  }
  plan.report_fd = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
  close(fds[1]);

  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  *pid = plan.report_fd < 0 ? -1 : fork();
  const int fork_err = errno;
  if (*pid == 0) {
    // A group of its own, so that a kill reaches anything it might start.
    setpgid(0, 0);
    ExecProgram(plan);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (plan.report_fd >= 0) close(plan.report_fd);
  close(plan.stdout_fd);
  close(plan.devnull);
  if (*pid < 0) {
    close(fds[0]);
    return fork_err;
  }
  *report_read = fds[0];
  return 0;
}

}  // namespace

ToolResult RunTool(const ToolRun& run) {
  ToolResult result;
  if (run.argv.empty() || run.argv[0].empty() ||
      ((run.credentials || run.env) && !run.capture_output)) {
    result.error = EINVAL;
    return result;
  }
  int out[2] = {-1, -1};
  if (run.capture_output && pipe2(out, O_CLOEXEC) != 0) {
    result.error = errno;
    return result;
  }
  if (run.credentials || run.env) {
    pid_t pid = -1;
    int report_read = -1;
    const int err = ForkTool(run, out[1], &pid, &report_read);
    close(out[1]);
    if (err != 0) {
      close(out[0]);
      result.error = err;
      return result;
    }
    FinishTool(run, pid, out[0], &result);
    if (const int exec_err = ReadExecReport(report_read); exec_err != 0) {
      result = ToolResult{};
      result.error = exec_err;
    }
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_USEVFORK;
  if (run.capture_output) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A group of its own, so that a kill reaches anything it might start.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  // Nothing else of the caller (a serial port, a log) reaches the tool, even
  // a descriptor someone opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  for (const std::string& arg : run.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (run.capture_output) close(out[1]);
  if (spawned != 0) {
    if (run.capture_output) close(out[0]);
    result.error = spawned;
    return result;
  }

  FinishTool(run, pid, run.capture_output ? out[0] : -1, &result);
  return result;
}

}  // namespace vyr
