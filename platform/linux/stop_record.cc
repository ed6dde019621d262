#include "platform/stop_record.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file.h"

namespace vyr {

std::string RuntimeDirectory() {
  const char* dir = ::getenv("VYR_LUMO_RUNTIME_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/run";
}

std::string StatusDirectory() {
  const char* dir = ::getenv("VYR_LUMO_RUNTIME_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/run/vyr_lumo";
}

std::string StateDirectory() {
  const char* dir = ::getenv("VYR_LUMO_STATE_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/var/lib/vyr_lumo";
}

std::string PathInFolder(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

ServiceStopRecord ServiceStopRecord::ForService(const std::string& service_name) {
  return ServiceStopRecord(RuntimeDirectory() + "/" + service_name + ".stopped");
}

ProcessId CurrentProcessId() { return static_cast<ProcessId>(::getpid()); }

uint64_t ProcessStartTime(ProcessId pid) {
  const auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return 0;
  // The command name in parentheses may hold anything; the fields after the
  // last ')' are plain: state is field 3, the start time field 22.
  const size_t paren = text->rfind(')');
  if (paren == std::string::npos) return 0;
  const char* p = text->c_str() + paren + 1;
  while (*p == ' ') ++p;
  // A zombie (Z) or a dead one (X) has ended: nothing of it runs.
  if (*p == 'Z' || *p == 'X') return 0;
  for (int field = 3; field < 22; ++field) {
    while (*p == ' ') ++p;
    while (*p != '\0' && *p != ' ') ++p;
  }
  char* end = nullptr;
  const unsigned long long start = std::strtoull(p, &end, 10);
  return end != p ? start : 0;
}

void WaitForProcessEnd(ProcessId pid, uint64_t start_time) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) {
    if (errno == ESRCH) return;
    // A kernel without pidfds (before 5.3): looked at now and then.
    while (ProcessStartTime(pid) == start_time && start_time != 0) ::usleep(200 * 1000);
    return;
  }
  // Opened before this look: the pid cannot name a later process while the
  // pidfd is open and the process has not been reaped.
  if (ProcessStartTime(pid) == start_time && start_time != 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }
  ::close(fd);
}

bool StartDetached(const std::vector<std::string>& argv, std::string* error) {
  SpawnRequest request;
  request.argv = argv;
  request.env = CurrentEnvironment();
  const int e = SpawnDetached(request);
  if (e != 0 && error != nullptr)
    *error = "cannot start " + (argv.empty() ? std::string() : argv[0]) + ": " + std::strerror(e);
  return e == 0;
}

std::optional<std::string> ServiceStopRecord::ReadText(bool* missing) const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return std::nullopt;
  }
  char buf[64] = {};
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool ServiceStopRecord::WriteText(const std::string& text, std::string* error) const {
  // Written beside and renamed into place: a reader sees all of it or none.
  const std::string temp = path_ + "." + std::to_string(CurrentProcessId()) + ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool ok = fd >= 0;
  if (ok) {
    ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path_.c_str()) == 0;
  }
  if (!ok) {
    const int e = errno;
    ::unlink(temp.c_str());
    if (error != nullptr) *error = "cannot write " + path_ + ": " + std::strerror(e);
  }
  return ok;
}

}  // namespace vyr
