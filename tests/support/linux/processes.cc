/*
 * Starts programs for the tests and plays the parts they talk to: ptys, a scripted board and a
 * socket for service notifications. Child forks a program and has a reader thread split its output
 * into lines under a mutex; waiting methods sleep on a condition variable which that thread
 * signals. Board uses the same pattern for the frames it cuts from a pty and answers through the
 * test's callback. NotifySocket has no thread, so it collects messages only while ReceiveUntil
 * runs.
 */
#include "tests/support/linux/processes.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include "platform/file.h"
#include "platform/process.h"
#include "platform/tick.h"

namespace vyr::test {

std::string CopyOfProgram(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  ::chmod(to.c_str(), 0755);
  return to;
}

int RunQuietly(const std::vector<std::string>& argv) {
  ToolRun run;
  run.argv = argv;
  run.output_limit = 0;
  const ToolResult result = RunTool(run);
  // Follows the shell's habit of 127 for a program that could not be started; any end other than a
  // normal exit becomes 128.
  switch (result.end) {
    case ToolResult::End::kExited:
      return result.exit_status;
    case ToolResult::End::kNotStarted:
      return 127;
    default:
      return 128;
  }
}

std::vector<pid_t> ProcessesOf(const std::string& exe_path) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    // The link holds the resolved path, so exe_path has to be absolute and free of symlinks to
    // match. For a process that has just ended, or whose link may not be read, the result is an
    // empty path.
    if (std::filesystem::read_symlink(entry.path() / "exe", link_ec) == exe_path) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    // Killed and reaped before the join below, since the reader runs until the write end of the
    // output pipe is closed.
    kill(pid_, SIGKILL);
    Wait(milliseconds(5000));
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (reader_.joinable()) reader_.join();
}

bool Child::Start(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, int stderr_fd) {
  Options options;
  options.env = env;
  options.stderr_fd = stderr_fd;
  return Start(argv, options);
}

bool Child::Start(const std::vector<std::string>& argv, const Options& options) {
  int out[2], in[2];
  // Close-on-exec keeps other children from inheriting these ends and holding the pipes open. The
  // copies dup2 makes in this child lack the flag and survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(in, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return false;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(options.stderr_fd >= 0 ? options.stderr_fd : out[1], 2);
    if (options.clean_env) clearenv();
    for (const auto& [k, v] : options.env) setenv(k.c_str(), v.c_str(), 1);
    sigset_t none;
    sigemptyset(&none);
    // A blocked-signal mask passes through fork and exec, so without this the program could start
    // deaf to signals the test sends.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.uid || options.gid) {
      // The groups go before the user id, because after setuid the process may no longer have the
      // right to change them. Status 126 marks a failed switch, 127 a failed exec.
      if (setgroups(0, nullptr) != 0) _exit(126);
      if (options.gid && setgid(*options.gid) != 0) _exit(126);
      if (options.uid && setuid(*options.uid) != 0) _exit(126);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent drops its copy of the write end; otherwise the reader would never see the end of
  // the output.
  close(out[1]);
  close(in[0]);
  stdin_fd_ = in[1];
  reader_ = std::thread(&Child::Reader, this, out[0]);
  return true;
}

void Child::Reader(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t pos;
    // Text after the last newline waits for the next read: "ab" followed by "c\nd" yields the line
    // "abc" and keeps "d".
    while ((pos = partial.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(partial.substr(0, pos));
      partial.erase(0, pos + 1);
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  if (!partial.empty()) lines_.push_back(partial);
  // Set after a last line without a newline has been stored, so whoever wakes on it finds all the
  // output.
  output_ended_ = true;
  cv_.notify_all();
  close(fd);
}

void Child::SendLine(const std::string& line) {
  if (stdin_fd_ >= 0) WriteAll(stdin_fd_, line + "\n");
}

void Child::CloseInput() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

// Polls every 5 ms and returns -1 while the child runs. A child killed by a signal gives 128 plus
// its number, so SIGKILL gives 137. Once reaped, the stored status is returned and waitpid is not
// called again, as the pid may then belong to another process.
int Child::Wait(milliseconds timeout) {
  if (reaped_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The exit can be seen before the reader has drained the pipe; callers
      // read Lines() next.
      std::unique_lock lock(mutex_);
      // Gives the reader at least a second even when the deadline has passed, as with the zero
      // timeout of Running(). The limit matters when a descendant still holds the pipe.
      const auto grace = std::max<Clock::duration>(deadline - Clock::now(), milliseconds(1000));
      cv_.wait_for(lock, grace, [&] { return output_ended_; });
      return status_;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

// This reaps a child that has ended, after which Wait returns the stored status.
bool Child::Running() { return Wait(milliseconds(0)) == -1; }

std::vector<std::string> Child::Lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

int Child::WaitForLine(const std::string& text, milliseconds timeout, size_t from) {
  return WaitForLineWhere(
      [&text](const std::string& line) { return line.find(text) != std::string::npos; }, timeout,
      from);
}

int Child::WaitForLineWhere(const std::function<bool(const std::string&)>& match,
                            milliseconds timeout, size_t from) {
  std::unique_lock lock(mutex_);
  int found = -1;
  // Rescans from `from` at each wake-up and gives up early, with -1, once the output has ended.
  // The match runs with the mutex held, so it must not call Lines().
  cv_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < lines_.size(); ++i)
      if (match(lines_[i])) {
        found = static_cast<int>(i);
        return true;
      }
    return output_ended_;
  });
  return found;
}

PtyPair::PtyPair() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // When a step fails the slave path stays empty; the master, if opened, is kept until it is
  // closed.
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
  char name[128];
  if (::ptsname_r(master_, name, sizeof(name)) == 0) slave_path_ = name;
}

void PtyPair::CloseMaster() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

bool PtyPair::Send(const Bytes& bytes) {
  return ::write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

Bytes PtyPair::Receive(size_t count, int timeout_ms) {
  Bytes out;
  const uint64_t deadline = MonotonicMs() + static_cast<uint64_t>(timeout_ms);
  while (out.size() < count) {
    const uint64_t now = MonotonicMs();
    if (now >= deadline) break;
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(deadline - now)) <= 0) break;
    uint8_t buf[256];
    // Reads no more than is still wanted, so later bytes stay in the pty for the next call. At the
    // deadline the result may be shorter than count.
    const ssize_t n = ::read(master_, buf, std::min(sizeof(buf), count - out.size()));
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Board::~Board() {
  // Stops the thread here, while the members Execute uses still exist; a base class destructor
  // would run after they are gone.
  Terminate();
  WaitFor(5000);
}

std::vector<Bytes> Board::Frames() {
  std::lock_guard lock(mutex_);
  return frames_;
}

bool Board::WaitForFrames(size_t n, int timeout_ms) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return frames_.size() >= n; });
}

void Board::Execute() {
  Bytes pending;
  while (!Terminated()) {
    pollfd p{pty_.master(), POLLIN, 0};
    // The 20 ms limit lets the loop notice termination while the line is quiet.
    if (::poll(&p, 1, 20) <= 0) continue;
    uint8_t buf[256];
    const ssize_t n = ::read(pty_.master(), buf, sizeof(buf));
    if (n <= 0) {
      // A pty whose other side is closed makes poll return at once and read fail; the pause keeps
      // this from becoming a busy loop.
      Sleep(20);
      continue;
    }
    pending.insert(pending.end(), buf, buf + n);
    while (pending.size() >= 4) {
      // The fourth byte decides the length. With 15 bytes pending and 0x30 at index 3, an 11-byte
      // frame is cut and 4 bytes remain; an incomplete frame waits for more input.
      const size_t length = pending[3] == 0x30 ? 11 : 4;
      if (pending.size() < length) break;
      Bytes frame(pending.begin(), pending.begin() + static_cast<long>(length));
      pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
      int index;
      {
        std::lock_guard lock(mutex_);
        // The index counts frames from 0. The lock is released before answer_ runs, so the
        // callback may call Frames().
        index = static_cast<int>(frames_.size());
        frames_.push_back(frame);
        cv_.notify_all();
      }
      const BoardReply reply = answer_(frame, index);
      // An empty reply means that the board stays silent for this frame.
      if (reply.bytes.empty()) continue;
      if (reply.delay_ms > 0 && !Sleep(static_cast<uint32_t>(reply.delay_ms))) return;
      pty_.Send(reply.bytes);
    }
  }
}

NotifySocket::NotifySocket(const std::string& path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool NotifySocket::ReceiveUntil(const std::function<bool()>& done, milliseconds timeout) {
  return WaitUntil(
      [&] {
        char buf[512];
        ssize_t n;
        // Drains everything queued without blocking before each check of done. A keepalive is
        // stamped when it is read here, not when it was sent.
        while ((n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
          messages.emplace_back(buf, static_cast<size_t>(n));
          if (messages.back().find("WATCHDOG=1") != std::string::npos)
            keepalives.push_back(Clock::now());
        }
        return done();
      },
      timeout);
}

// Measures from `since` to the first keepalive and then between neighbours: with keepalives 100,
// 350 and 400 ms after it the gaps are 100, 250 and 50, so the result is 250. Time after the last
// keepalive is not counted.
milliseconds NotifySocket::LongestGap(Clock::time_point since) const {
  milliseconds longest{0};
  Clock::time_point last = since;
  for (auto t : keepalives) {
    if (t < since) continue;
    longest = std::max(longest, std::chrono::duration_cast<milliseconds>(t - last));
    last = t;
  }
  return longest;
}

}  // namespace vyr::test
