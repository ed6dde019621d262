// vyr_lumoctl: see lumoctl.h. The run goes on a thread of its own so that
// every signal that would end the process and can be taken (SIGINT, SIGTERM,
// SIGQUIT, SIGHUP, SIGUSR1, ...) ends it cleanly here: the port is released
// and the daemon started again if this run stopped it. SIGPIPE is ignored, so
// that output into a closed pipe (`find | head -1`) ends nothing. A run that
// is killed outright leaves its stop to the guardian it started, which
// starts the daemon again.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <iostream>

#include "lumoctl/lumoctl.h"
#include "lumoctl/status_command.h"
#include "platform/linux/signals.h"
#include "platform/service_control.h"
#include "platform/thread.h"

namespace {

using vyr::cli::Lumoctl;

class RunThread : public vyr::Thread {
 public:
  RunThread(Lumoctl& tool, std::vector<std::string> args) : tool_(tool), args_(std::move(args)) {}
  int status() const { return status_.load(); }
  bool done() const { return done_.load(); }

 protected:
  void Execute() override {
    status_.store(tool_.Run(args_));
    done_.store(true);
    // Wakes the main thread's signal wait.
    ::kill(::getpid(), SIGTERM);
  }

 private:
  Lumoctl& tool_;
  const std::vector<std::string> args_;
  std::atomic<int> status_{vyr::cli::kExitFailed};
  std::atomic<bool> done_{false};
};

// A line of standard input, given up at once when `wake` is set.
bool ReadLine(const vyr::WakeEvent& wake, std::string* line) {
  line->clear();
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wake.handle(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line->empty();
    if (c == '\n') return true;
    *line += c;
  }
}

}  // namespace

int main(int argc, char** argv) {
  vyr::BlockTerminatingSignals();
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Reading the status file holds no port and stops nothing: no run thread.
  if (!args.empty() && args[0] == "status") {
    return vyr::cli::RunStatus({args.begin() + 1, args.end()}, vyr::cli::StatusFilePath(),
                               std::cout, std::cerr);
  }
  vyr::ServiceControl control;
  control.set_stop_record(vyr::ServiceStopRecord::ForService(vyr::kDaemonServiceName));
  Lumoctl tool(std::cout, std::cerr, ReadLine, &control);
  RunThread run(tool, args);
  if (!run.Start()) {
    std::cerr << "vyr_lumoctl: cannot start a thread\n";
    return vyr::cli::kExitFailed;
  }
  while (!run.done()) {
    vyr::WaitForTerminatingSignal();
    if (!run.done()) tool.Interrupt();
  }
  run.WaitFor(UINT32_MAX);
  return run.status();
}
