/*
 * Runs child programs for tests and collects what they print, with small file, polling and
 * line-search helpers beside it. Start forks the program and gives the read end of its output pipe
 * to a reader thread, which appends lines under the mutex and wakes WaitForLine and Wait. Lines
 * are only ever appended, so an index stays valid as a later `from`. The process state (pid,
 * reaped flag, status) has no lock: keep Start, Signal, Wait and Running on one thread.
 */
#include "tests/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vyr::test {

TempDir::TempDir() {
  char tmpl[] = "/tmp/vyr_test.XXXXXX";
  char* p = mkdtemp(tmpl);
  path_ = p ? p : "/tmp";
  // mkdtemp creates the folder with mode 0700; this lets processes of other users enter and read
  // it.
  chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::stringstream ss(ReadFile(path));
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  return lines;
}

bool WaitUntil(const std::function<bool()>& condition, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so even a zero timeout gets one check.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

Child::~Child() {
  // The kill comes before the join: the reader ends only once the pipe's write ends are closed.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    Wait(milliseconds(5000));
  }
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (reader_.joinable()) reader_.join();
}

bool Child::Start(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, int stderr_fd) {
  int out[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(in, O_CLOEXEC) != 0) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(stderr_fd >= 0 ? stderr_fd : out[1], 2);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // A signal mask survives exec, so signals blocked in the calling thread would stay blocked in
    // the program.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(args[0], args.data());
    // Start has already returned true in the parent, so a failed exec shows only as exit status
    // 127.
    _exit(127);
  }
  // While the parent held this write end, the reader would never see the end of the output.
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
    // A read may end mid-line: "ab\ncd" then "e\n" gives "ab" and "cde".
    partial.append(buf, static_cast<size_t>(n));
    size_t pos;
    while ((pos = partial.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(partial.substr(0, pos));
      partial.erase(0, pos + 1);
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  if (!partial.empty()) lines_.push_back(partial);
  output_ended_ = true;
  cv_.notify_all();
  close(fd);
}

void Child::SendLine(const std::string& line) {
  std::string l = line + "\n";
  if (stdin_fd_ >= 0) (void)!write(stdin_fd_, l.data(), l.size());
}

void Child::Signal(int sig) {
  // Once reaped, the pid may belong to another process.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

int Child::Wait(milliseconds timeout) {
  if (reaped_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // A child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // The exit can be seen before the reader has drained the pipe; callers read Lines() next.
      std::unique_lock lock(mutex_);
      // At least a second even when the deadline has passed, so Running(), with its zero timeout,
      // can block that long on a child that just exited.
      const auto grace = std::max<Clock::duration>(deadline - Clock::now(), milliseconds(1000));
      cv_.wait_for(lock, grace, [&] { return output_ended_; });
      return status_;
    }
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

bool Child::Running() { return Wait(milliseconds(0)) == -1; }

std::vector<std::string> Child::Lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

int Child::WaitForLine(const std::string& text, milliseconds timeout, size_t from) {
  std::unique_lock lock(mutex_);
  int found = -1;
  cv_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < lines_.size(); ++i)
      if (lines_[i].find(text) != std::string::npos) {
        found = static_cast<int>(i);
        return true;
      }
    return false;
  });
  return found;
}

int CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

int FindLine(const std::vector<std::string>& lines, const std::string& text, size_t from) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

}  // namespace vyr::test
