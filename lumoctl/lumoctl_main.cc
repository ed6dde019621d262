// vyr_lumoctl: see lumoctl.h. The run goes on a thread of its own so that
// every signal that would end the process and can be taken (SIGINT, SIGTERM,
// SIGQUIT, SIGHUP, SIGUSR1, ...) ends it cleanly here: the port is released
// and the daemon started again if this run stopped it. SIGPIPE is ignored, so
// that output into a closed pipe (`find | head -1`) ends nothing. A run that
// is killed outright leaves its stop on record for the next run to take over.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

#include "lumoctl/lumoctl.h"
#include "lumoctl/status_command.h"
#include "platform/service_control.h"
#include "platform/service_host.h"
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
  Lumoctl tool(std::cout, std::cerr, std::cin, vyr::cli::ServiceHooks(control));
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
