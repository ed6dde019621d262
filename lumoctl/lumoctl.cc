/*
 * Runs the tool's four board commands: it parses the command line, takes the board from the
 * daemon, talks to it and hands it back. Run checks usage and passes the options through Dispatch
 * to a command, which resolves the port where it needs one, holds the board through a DaemonPause,
 * does its work and ends in Finish. A session must be closed before Finish, since the daemon
 * started there needs the port. Interrupt may come from another thread; it sets a flag and wakes
 * the waits, and the command then unwinds along the same path.
 */
#include "lumoctl/lumoctl.h"

#include <cstdio>
#include <istream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>

#include "board_tools/board_pause.h"
#include "board_tools/device_state.h"
#include "board_tools/param_checks.h"
#include "board_tools/param_page.h"
#include "board_tools/param_write.h"
#include "board_tools/port_search.h"
#include "device_link/port_list.h"
#include "lumoctl/system_text.h"
#include "platform/board_lease.h"
#include "platform/settings_store.h"
#include "platform/tick.h"
#include "settings/settings.h"

namespace vyr::cli {
namespace {

using namespace vyr::config;

using std::chrono::milliseconds;

// A connect pass with a board that never identifies takes about 12.5 s.
constexpr milliseconds kConnectBound{15000};
// A failed read takes about 2.5 s; two of them are allowed for.
constexpr milliseconds kReadBound{6000};
// A failed write takes about 5 s.
constexpr milliseconds kActionBound{8000};
// The pause between two connect passes, or two reads.
constexpr uint32_t kRetryPauseMs = 50;
// The port's tries and the waits between them, as the window's device thread
// makes them.
constexpr int kOpenTries = 5;
// Connect also sleeps this long once more after the last failed try, so a pass that never opens
// the port spends 5 * 1000 + 1000 + 50 ms in pauses: the 15 s bound holds two such passes and part
// of a third.
constexpr uint32_t kOpenRetryMs = 1000;

// Used for the messages here; which service is stopped and started is settled by the
// ServiceControl that the caller hands in.
constexpr char kServiceName[] = "vyr_lumo_service";

// Must stay in step with the options that Run accepts, the parameter names that Set compares and
// the command names of NameOf, since nothing ties this text to them.
const char kHelpHead[] =
    "Usage: vyr_lumoctl COMMAND [OPTIONS]\n"
    "The VYR Lumo watchdog board's tools for machines without a screen.\n"
    "\n"
    "Commands:\n"
    "  find [--save]        search the listed serial ports for the board, from the last\n"
    "                       listed to the first, passing over COM1, COM2, ttyS0 and\n"
    "                       ttyS1 (the motherboard's own ports) and ports another\n"
    "                       process holds; prints each port tried and the result.\n"
    "                       --save stores the port found as vyr_com_port in the\n"
    "                       settings file.\n"
    "  show [--port NAME]   identify the board and print its model and version, whether\n"
    "                       this system supports it, and its timing parameters.\n"
    "  set [--port NAME] NAME=VALUE...\n"
    "                       write the board's timing parameters; names not given keep\n"
    "                       the board's current values:\n"
    "                         period=S           watchdog period, 1..65535 s\n"
    "                         modem-width=S      modem reset signal, 0..255 s\n"
    "                         pc-width-ms=MS     PC reset signal, 0..7650 ms, rounded\n"
    "                                            to 30 ms steps (halves to even)\n"
    "                         modem-with-pc=yes|no  also reset the modem when the\n"
    "                                            watchdog fires\n"
    "                         start-delay=S|off  automatic start of the watchdog S\n"
    "                                            seconds after power-on (0..65534), or\n"
    "                                            none\n"
    "                       The board's values are used only when two reads in a row\n"
    "                       agree, and what will be written is printed first. Before\n"
    "                       the board is written, life_beakon_period_ms is stored in\n"
    "                       the settings file for the daemon at a value that suits both\n"
    "                       the board's period and the new one; once the board reads\n"
    "                       back the new period, a third of it (at most 60000 ms).\n"
    "  send [--port NAME] [--yes] COMMAND\n"
    "                       send one test command and report whether the board\n"
    "                       acknowledged it: modem-reset, timer-init, timer-stop,\n"
    "                       timer-reset, pc-reset. pc-reset resets the PC the board is\n"
    "                       wired to, and timer-init does so one watchdog period later\n"
    "                       when the daemon is not running to feed the board; both ask\n"
    "                       for confirmation unless --yes is given.\n"
    "  status [--json]      what the service's status file says: the board, the checks,\n"
    "                       the resets, the program; --json prints the file itself.\n"
    "                       Exit status 0: the service runs with its board connected;\n"
    "                       1: it runs without the board; 3: it does not run.\n"
    "\n"
    "Options:\n"
    "  --port NAME   the board's port (default: vyr_com_port of the settings file)\n"
    "  --save        (find) store the port found in the settings file\n"
    "  --yes         (send) do not ask for confirmation\n"
    "  --wait        while another run of this tool or the configuration window\n"
    "                uses the board, wait for it to end (without it the run ends\n"
    "                at once, naming the process that uses the board and since\n"
    "                when)\n"
    "  --help        this text\n"
    "\n";

// After the system's own lines.
const char kHelpTail[] =
    "Results go to standard output, messages to standard error.\n"
    "Exit status: 0 success, 1 the board, the port or a system call failed,\n"
    "2 bad usage or a value out of range.\n";

/// The command-line name of a board command.
const char* NameOf(BoardCommand command) {
  // Send finds the command by comparing its operand with these names, so a changed name changes
  // what the command line accepts. There is no default case, which lets a compiler point out an
  // enumerator that was added without a name.
  switch (command) {
    case BoardCommand::kModemReset:
      return "modem-reset";
    case BoardCommand::kTimerInit:
      return "timer-init";
    case BoardCommand::kTimerStop:
      return "timer-stop";
    case BoardCommand::kTimerReset:
      return "timer-reset";
    case BoardCommand::kPcReset:
      return "pc-reset";
  }
  return "";
}

/// The board's reply as printable text: other bytes as \xHH.
std::string Printable(const std::string& text) {
  // The reply comes off a serial line and may hold noise; escaping keeps control bytes from acting
  // on the terminal. A carriage return, for example, comes out as the four characters \x0D.
  std::string out;
  // The unsigned type matters: with a signed char a byte such as 0xE9 would be negative and would
  // print as more than two hex digits.
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Takes the values in the board's own units. The PC reset width counts steps of 30 ms, so 10
// prints as 300 ms, and a start delay of kNoAutoStart or more means that there is no automatic
// start.
void PrintParams(std::ostream& out, const DeviceParameters& p) {
  out << "Watchdog period: " << p.watchdog_period_s << " s\n"
      << "Modem reset width: " << p.modem_reset_width_s << " s\n"
      << "PC reset width: " << p.pc_reset_width_30ms * 30 << " ms\n"
      << "Modem reset with the PC: " << (p.modem_reset_with_pc ? "yes" : "no") << "\n"
      << "Automatic start delay: "
      << (p.start_delay_s >= kNoAutoStart ? std::string("off")
                                          : std::to_string(p.start_delay_s) + " s")
      << "\n";
}

/// The search's reports as lines on standard output.
class PrintingSink : public PortSearchSink {
 public:
  // The stream is kept by reference and must outlive the sink. Each line ends in std::endl, whose
  // flush shows the progress while the search is still trying slow ports.
  explicit PrintingSink(std::ostream& out) : out_(out) {}
  void SearchStarted() override {}
  void TryingPort(const std::string& port) override { out_ << "Trying " << port << std::endl; }
  // A reason of kNone means that the port did open but no board identified itself there; any other
  // reason tells why it could not be opened.
  void PortPassed(const std::string& port, PortOpenError why) override {
    out_ << port << ": "
         << (why == PortOpenError::kNone ? std::string("no answer")
                                         : std::string(PortOpenErrorText(why)))
         << std::endl;
  }
  void DeviceFound(const std::string& port, const std::string& reply) override {
    out_ << port << ": found " << Printable(reply) << std::endl;
    // Kept for Find, which reads it after the search thread has ended, so the string needs no
    // lock.
    found_ = port;
  }
  void NothingFound() override {}
  const std::string& found() const { return found_; }

 private:
  std::ostream& out_;
  std::string found_;
};

}  // namespace

// What Run has parsed. The commands rely on its checks: the command is one of the four known
// names, and an option that belongs to another command has already been refused.
struct Lumoctl::Options {
  std::string command;
  // Unset means that the port comes from the settings file. When set it is not empty, because Run
  // refuses an empty name.
  std::optional<std::string> port;
  bool save = false;
  bool yes = false;
  bool wait = false;
  // The arguments after the command that are no options: the NAME=VALUE pairs of set, or the one
  // board command of send.
  std::vector<std::string> operands;
};

const char* Lumoctl::HelpText() {
  // Built at the first call and kept in a static, so the pointer returned stays valid after the
  // call.
  static const std::string text = std::string(kHelpHead) + SystemHelpText() + kHelpTail;
  return text.c_str();
}

LineReader StreamLineReader(std::istream& in) {
  // The wake event is not used: a getline that blocks is not ended by an interrupt, and ReadAnswer
  // notices the interrupt once the line is in. The stream is captured by reference and must
  // outlive the reader.
  return [&in](const WakeEvent&, std::string* line) {
    return static_cast<bool>(std::getline(in, *line));
  };
}

// The streams and the service are kept as references and a pointer, so they must outlive the tool.
// A null service is allowed: the commands then run without a lock and without stopping a daemon.
Lumoctl::Lumoctl(std::ostream& out, std::ostream& err, LineReader read_line,
                 const ServiceControl* service)
    : out_(out),
      err_(err),
      read_line_(std::move(read_line)),
      service_(service),
      session_(kConfigLink, kConfigReceivePauseMs) {}

void Lumoctl::Interrupt() {
  // The flag is set before anything is woken, so that a wait which ends because of the next two
  // calls already finds Interrupted() true and is not taken for an ordinary failure.
  interrupted_.store(true);
  wake_.Signal();
  session_.Stop();
  // Find starts its search and publishes the pointer under this same mutex. Either the thread is
  // seen here and terminated, or Find sees the flag and does not start it; no search slips through
  // between the two.
  std::lock_guard lock(threads_mutex_);
  if (search_thread_ != nullptr) search_thread_->Terminate();
}

// Arguments are taken from left to right, and the first one that settles the outcome ends the run:
// "find --help" prints the help with status 0, while "--bogus --help" is a usage error.
int Lumoctl::Run(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      out_ << HelpText();
      return kExitOk;
    }
    if (a == "--port" || a.rfind("--port=", 0) == 0) {
      if (a == "--port") {
        if (i + 1 >= args.size()) {
          err_ << "vyr_lumoctl: --port needs a port name (see --help)\n";
          return kExitUsage;
        }
        // The next argument is taken as the name whatever it looks like, even with a leading dash.
        // When --port is given twice, the last one counts.
        o.port = args[++i];
      } else {
        // Skips the seven characters of "--port=", so "--port=COM3" gives "COM3" and "--port="
        // gives an empty name, which is refused below.
        o.port = a.substr(7);
      }
      if (o.port->empty()) {
        err_ << "vyr_lumoctl: --port needs a port name (see --help)\n";
        return kExitUsage;
      }
    } else if (a == "--save") {
      o.save = true;
    } else if (a == "--yes" || a == "-y") {
      o.yes = true;
    } else if (a == "--wait") {
      o.wait = true;
    } else if (a.rfind("-", 0) == 0) {
      // Reached by each argument with a leading dash that no branch above took, so a misspelt
      // option is not mistaken for a command or an operand.
      err_ << "vyr_lumoctl: unknown option '" << a << "' (see --help)\n";
      return kExitUsage;
    } else if (o.command.empty()) {
      // The first argument that is no option is the command, wherever the options stand; "--wait
      // show" and "show --wait" mean the same.
      o.command = a;
    } else {
      o.operands.push_back(a);
    }
  }
  if (o.command.empty()) {
    err_ << "vyr_lumoctl: no command given (see --help)\n";
    return kExitUsage;
  }
  const bool known =
      o.command == "find" || o.command == "show" || o.command == "set" || o.command == "send";
  if (!known) {
    err_ << "vyr_lumoctl: unknown command '" << o.command << "' (see --help)\n";
    return kExitUsage;
  }
  // Options that would have no effect on the command are refused instead of being ignored. --wait
  // has no such check because all four commands take the board through DaemonPause.
  if (o.save && o.command != "find") {
    err_ << "vyr_lumoctl: --save belongs to find (see --help)\n";
    return kExitUsage;
  }
  if (o.port && o.command == "find") {
    err_ << "vyr_lumoctl: find tries every listed port; --port does not apply\n";
    return kExitUsage;
  }
  if (o.yes && o.command != "send") {
    err_ << "vyr_lumoctl: --yes belongs to send (see --help)\n";
    return kExitUsage;
  }
  // Set and Send check their operands themselves, as theirs carry a meaning.
  if ((o.command == "find" || o.command == "show") && !o.operands.empty()) {
    err_ << "vyr_lumoctl: unexpected argument '" << o.operands[0] << "' (see --help)\n";
    return kExitUsage;
  }
  return Dispatch(o);
}

int Lumoctl::Dispatch(const Options& o) {
  // The check is optional: with no function set, the commands run without it. It comes before the
  // first command touches a port, the service or the settings.
  if (may_use_board_ && !may_use_board_()) {
    // Without the rights, the service's stop and the board's lock would fail
    // halfway, or a setting would land where the service never reads it.
    err_ << "vyr_lumoctl: " << o.command
         << " stops the service and uses the board, which needs an administrator's rights: run "
            "it from a command prompt opened with \"Run as administrator\"\n";
    return kExitFailed;
  }
  if (o.command == "find") return Find(o);
  if (o.command == "show") return Show(o);
  if (o.command == "set") return Set(o);
  // No name is compared here because Run lets four names through and the three others are handled
  // above. A new command needs a line both there and here.
  return Send(o);
}

// Gives the port of --port or else the one stored in the settings file. The callers do this before
// they create a DaemonPause, so a missing port does not cost the daemon a stop.
bool Lumoctl::ResolvePort(const Options& o, std::string* port) {
  if (o.port) {
    *port = *o.port;
    return true;
  }
  SettingsStore store;
  std::string error;
  if (store.Open(SettingsPath(), &error)) {
    // A missing entry, one that is not text and an empty one all count as no port, and so does a
    // file that cannot be opened: each ends in the message below.
    const auto value = store.Read(SettingOf(&TParamRec::vyr_com_port).name);
    if (value && value->kind == SettingKind::kText && !value->text.empty()) {
      *port = value->text;
      return true;
    }
  }
  err_ << "vyr_lumoctl: no port: give --port NAME or set vyr_com_port in " << SettingsPath()
       << "\n";
  return false;
}

namespace {

/// Holds the board for the life of the object (BoardPause: the lock, and
/// the daemon stopped and started again at the end when it runs), and says
/// what happened on the tool's error stream.
class DaemonPause {
 public:
  /// `interrupted` tells whether the run was interrupted (then `sleep`
  /// returns false).
  DaemonPause(const ServiceControl* service, std::ostream& err, std::string program,
              ServiceControl::SleepFn sleep, std::function<bool()> interrupted)
      : err_(err), sleep_(std::move(sleep)), interrupted_(std::move(interrupted)) {
    // Without a service pause_ stays empty; Begin then lets the run go on, and Resume has nothing
    // to do.
    if (service != nullptr) pause_.emplace(*service, std::move(program));
  }
  // Covers the ways out that do not pass through Finish, such as the return after Begin said
  // false. After Finish it does nothing, because Resume has emptied pause_.
  ~DaemonPause() { Resume(); }

  /// Takes the lock (waiting for another holder with `wait`, else refusing)
  /// and stops the daemon. False when the run is not to go on: the board is
  /// in use and `wait` is not given, or the run was interrupted meanwhile
  /// (the caller says so; a stop cut short is not reported as failed, and
  /// one still pending is left to the guardian).
  bool Begin(bool wait) {
    if (!pause_) return true;
    // The callback decides about another holder of the lock: false gives up, which comes back as
    // kGivenUp, and true goes on waiting. The wait uses the session's sleep, so an interrupt can
    // end it.
    const config::BoardPause::Begun begun = pause_->Begin(sleep_, [&](const LockHolder& holder) {
      if (!wait) {
        err_ << "vyr_lumoctl: the board is in use by " << HolderText(holder)
             << "; run again later, or give --wait to wait for it\n";
        return false;
      }
      err_ << "Waiting for " << HolderText(holder) << ", which uses the board.\n" << std::flush;
      return true;
    });
    if (begun == config::BoardPause::Begun::kLockFailed) {
      err_ << "vyr_lumoctl: cannot take the board's lock: " << pause_->error() << "; "
           << kServiceName << " is not stopped\n";
      // The run goes on although the daemon may still be running. If the daemon has the port open,
      // CheckPortFree meets it as busy and a search passes over it.
      return true;
    }
    if (begun == config::BoardPause::Begun::kGivenUp) return false;
    // A stop wait cut short by the interrupt is no failure of the stop, and
    // the board is not to be touched after it.
    const bool interrupted = interrupted_();
    // The process that left the service stopped, or 0 when its number is not known. A reused
    // number now belongs to some other process, hence the wording "an earlier process" in the
    // message.
    const ProcessId gone = pause_->gone();
    switch (pause_->pause()) {
      case BoardLease::Pause::kNotRunning:
        break;
      case BoardLease::Pause::kStopped:
        err_ << "Stopped " << kServiceName << " while the port is in use.\n";
        break;
      // An earlier run stopped the daemon and ended without starting it. This run takes over that
      // duty, so it starts a daemon that it did not stop itself.
      case BoardLease::Pause::kTakenOver:
        err_ << kServiceName << " was left stopped by "
             << (gone == 0          ? std::string("a process")
                 : pause_->reused() ? "an earlier process " + std::to_string(gone)
                                    : "process " + std::to_string(gone))
             << ", which has ended; it is started again after this run.\n";
        break;
      case BoardLease::Pause::kNotStopped:
        err_ << "vyr_lumoctl: " << kServiceName << " is not stopped: " << pause_->error() << "\n";
        break;
      case BoardLease::Pause::kFailed:
        if (!interrupted)
          err_ << "vyr_lumoctl: could not stop " << kServiceName << ": " << pause_->error() << "\n";
        break;
    }
    // False after an interrupt even when the stop succeeded. The caller then returns without
    // touching the board, and the destructor starts the daemon again if that is due.
    return !interrupted;
  }

  /// Starts the daemon again if it was stopped here and lets go of the
  /// lock; false when the start failed.
  bool Resume() {
    if (!pause_) return true;
    // Asked before End and reset, as pause_ is needed for the answer and is gone afterwards.
    const bool restart = pause_->restarts();
    std::string error;
    // The start is not cut short by an interrupt: it is what the end is for.
    const bool ok = pause_->End(ServiceControl::PlainSleep, &error);
    // Makes a second call return at once, so that Finish followed by the destructor does not start
    // the daemon twice.
    pause_.reset();
    // With no daemon to start there is nothing to report, and the result of End does not count
    // against the run.
    if (!restart) return true;
    if (!ok) {
      err_ << "vyr_lumoctl: could not start " << kServiceName << " again: " << error << "\n";
      return false;
    }
    err_ << "Started " << kServiceName << " again.\n";
    return true;
  }
  /// True when the daemon is to be started again at the end of the run.
  bool restarts() const { return pause_ && pause_->restarts(); }

 private:
  std::ostream& err_;
  const ServiceControl::SleepFn sleep_;
  const std::function<bool()> interrupted_;
  // Empty when there is no service to pause, and again once Resume has run.
  std::optional<config::BoardPause> pause_;
};

/// The run's status, made a failure when the daemon could not be restarted.
int Finish(DaemonPause& daemon, int status) {
  // The status argument is worked out before this call, so an interrupt that comes while the
  // daemon starts does not change it. A run that had succeeded turns into kExitFailed when the
  // start fails; any other status stays as it was.
  const bool resumed = daemon.Resume();
  return !resumed && status == kExitOk ? kExitFailed : status;
}

}  // namespace

// Tells an unlisted, a busy and an unusable port apart, which gives a clear message at once where
// Connect would retry until its bound. It belongs after the daemon's stop, or the daemon itself
// could make the port look busy.
bool Lumoctl::CheckPortFree(const std::string& port) {
  if (!PortIsListed(port)) {
    err_ << "vyr_lumoctl: port " << port << " is not listed (" << PortListPlace() << ")\n";
    return false;
  }
  // A local object, so its destructor closes the port before the session opens it; a probe that
  // lived longer would keep the session out.
  TComPort probe;
  PortOpenError why = PortOpenError::kNone;
  if (probe.Open(9600, port, nullptr, &why)) return true;
  if (why == PortOpenError::kBusy) {
    err_ << "vyr_lumoctl: port " << port << " is busy: another process holds it\n";
  } else {
    err_ << "vyr_lumoctl: cannot open port " << port << ": " << PortOpenErrorText(why) << "\n";
  }
  return false;
}

// Leaves the session open on success, and the caller must close it. On failure the session is
// closed here. A message is printed unless the run was interrupted, which the commands report
// themselves.
bool Lumoctl::Connect(const std::string& port) {
  if (Interrupted() || !CheckPortFree(port)) return false;
  // Connect passes as the window's device thread makes them, until one
  // identifies a board of ours or the bound has passed.
  session_.SetDeadline(MonotonicMs() + static_cast<uint64_t>(kConnectBound.count()));
  bool connected = false;
  // The loop relies on Stopped() turning true when the deadline passes as well as on an interrupt;
  // it has no count of passes of its own.
  while (!connected && !session_.Stopped()) {
    bool open = false;
    // Checked again in each pass because an adapter can vanish and come back meanwhile; while it
    // is away no open is tried.
    if (!PortIsListed(port)) {
      session_.Sleep(kOpenRetryMs);
    } else {
      for (int attempt = 0; attempt < kOpenTries && !open && !session_.Stopped(); ++attempt) {
        open = session_.Open(port);
        if (!open) session_.Sleep(kOpenRetryMs);
      }
      if (!open) session_.Sleep(kOpenRetryMs);
    }
    // The board is asked only on a port that opened. The identity and the support level stored
    // here are what Show, Set and ConfirmTimerInit go by later.
    connected = open && session_.Identify(&identity_, &device_support_);
    if (!connected) session_.Sleep(kRetryPauseMs);
  }
  // The bound was for connecting alone. Left in place, it would cut short the reads and sleeps
  // that follow on the same session.
  session_.SetDeadline(0);
  if (connected) return true;
  session_.Close();
  if (!Interrupted()) err_ << "vyr_lumoctl: no VYR Lumo board answered on " << port << "\n";
  return false;
}

// Set needs two equal reads because the values it was not given are written back as they were
// read: one garbled read would end up in the board. Show makes do with WaitParams.
bool Lumoctl::WaitAgreedParams(DeviceParameters* params) {
  session_.SetDeadline(MonotonicMs() + static_cast<uint64_t>(kReadBound.count()));
  const bool got = ReadAgreedParams(session_, params);
  session_.SetDeadline(0);
  if (!got && !Interrupted()) {
    err_ << "vyr_lumoctl: the board's parameters did not read the same twice in a row (a noisy "
            "line?); nothing written\n";
  }
  // An interrupt counts as failure even when the read was complete, so that Set does not go on to
  // write.
  return got && !Interrupted();
}

bool Lumoctl::ReadAnswer(std::string* answer) {
  if (Interrupted()) return false;
  // With no reader set there is no answer, which the callers take as a no.
  const bool read = read_line_ && read_line_(wake_, answer);
  // A line cut short by the wake may hold its first characters; clearing it keeps a lone "y" from
  // passing for consent.
  if (!read) answer->clear();
  return read && !Interrupted();
}

// Send calls this once the session is connected, because the question names the board's own period
// when that can be read.
bool Lumoctl::ConfirmTimerInit() {
  // The daemon is not running and this run does not start it: nothing will
  // feed the board once its watchdog runs.
  DeviceParameters params;
  session_.SetDeadline(MonotonicMs() + static_cast<uint64_t>(kReadBound.count()));
  // The period is read only from a board whose parameters are supported. For others, or when two
  // reads do not agree, the question says "one watchdog period later" instead of a number.
  const bool known = device_support_ == kSupportedDevice && ReadAgreedParams(session_, &params);
  session_.SetDeadline(0);
  if (Interrupted()) return false;
  err_ << "timer-init starts the board's watchdog, and " << kServiceName
       << " is not running to feed it: the board resets this PC "
       << (known ? "in " + std::to_string(params.watchdog_period_s) + " s"
                 : std::string("one watchdog period later"))
       << " unless the watchdog is fed or stopped. Send it? [y/N] " << std::flush;
  std::string answer;
  // Consent is exactly y, Y or yes. An empty line, the end of the input and any other text such as
  // "Yes" mean no.
  if (ReadAnswer(&answer) && (answer == "y" || answer == "Y" || answer == "yes")) return true;
  if (!Interrupted()) err_ << "vyr_lumoctl: timer-init not sent\n";
  return false;
}

// Repeats single reads, 50 ms apart, until one succeeds or the 6 s are over. One good read is
// enough here because the values are printed and not written back.
bool Lumoctl::WaitParams(DeviceParameters* params) {
  session_.SetDeadline(MonotonicMs() + static_cast<uint64_t>(kReadBound.count()));
  bool got = false;
  while (!got && !session_.Stopped()) {
    got = session_.ReadParams(params);
    if (!got) session_.Sleep(kRetryPauseMs);
  }
  session_.SetDeadline(0);
  if (!got && !Interrupted()) err_ << "vyr_lumoctl: the board did not report its parameters\n";
  return got && !Interrupted();
}

// Needs no port and no session: the search thread opens the ports itself. With an empty list it
// still goes on and ends in "no board found".
int Lumoctl::Find(const Options& o) {
  const std::vector<std::string> ports = ListPorts();
  if (ports.empty()) {
    out_ << "No serial ports are listed.\n";
  } else {
    out_ << "Listed ports:";
    for (const auto& p : ports) out_ << " " << p;
    out_ << "\n";
    std::string skipped;
    // Walks from the last port to the first, the order in which the help says the search goes.
    for (auto it = ports.rbegin(); it != ports.rend(); ++it)
      if (SearchSkips(*it)) skipped += " " + *it;
    if (!skipped.empty()) out_ << "Not tried (the motherboard's own ports):" << skipped << "\n";
  }
  // Results and messages go to two streams; the flush puts the list out before the messages about
  // the daemon.
  out_.flush();

  // The sleep handed in is the session's, which Interrupt cuts short by stopping the session.
  // Show, Set and Send build their pause the same way.
  DaemonPause daemon(
      service_, err_, "vyr_lumoctl " + o.command,
      [this](uint32_t ms) { return session_.Sleep(ms); }, [this] { return Interrupted(); });
  if (!daemon.Begin(o.wait)) {
    if (Interrupted()) err_ << "vyr_lumoctl: interrupted\n";
    return kExitFailed;
  }
  PrintingSink sink(out_);
  // The search works with the sink while it runs, so both live in this function, which does not go
  // on until the thread has ended.
  TPortSearchThread search(ports, sink);
  {
    std::lock_guard lock(threads_mutex_);
    // An interrupt that came before this point found no thread to terminate; starting the search
    // now would let it run to its end.
    if (!Interrupted()) {
      if (!search.Start()) {
        err_ << "vyr_lumoctl: cannot start the search\n";
        return Finish(daemon, kExitFailed);
      }
      search_thread_ = &search;
    }
  }
  // WaitFor returns false when its second has passed, so this waits for as long as the search
  // takes. An interrupt shortens it by terminating the thread.
  while (!search.WaitFor(1000)) {
  }
  {
    // The pointer is taken back under the mutex before the search object goes out of scope, or a
    // late Interrupt could call Terminate on a destroyed thread.
    std::lock_guard lock(threads_mutex_);
    search_thread_ = nullptr;
  }
  // Asked before the result, so an interrupted search fails and stores nothing even if it had
  // already found a board.
  if (Interrupted()) {
    err_ << "vyr_lumoctl: interrupted\n";
    return Finish(daemon, kExitFailed);
  }
  if (sink.found().empty()) {
    err_ << "vyr_lumoctl: no board found\n";
    return Finish(daemon, kExitFailed);
  }
  out_ << "Board found on " << sink.found() << "\n";
  if (o.save) {
    std::string error;
    // Stored before Finish starts the daemon, so that the new port is already in the file by then.
    if (!WriteSetting(SettingsPath(), &TParamRec::vyr_com_port, sink.found(), &error)) {
      err_ << "vyr_lumoctl: cannot store vyr_com_port in " << SettingsPath() << ": " << error
           << "\n";
      return Finish(daemon, kExitFailed);
    }
    out_ << "Stored vyr_com_port = \"" << sink.found() << "\" in " << SettingsPath() << "\n";
  }
  return Finish(daemon, kExitOk);
}

// Changes nothing on the board. An unsupported version is still shown, with status 0, as the
// command's purpose is to tell what is there.
int Lumoctl::Show(const Options& o) {
  std::string port;
  if (!ResolvePort(o, &port)) return kExitUsage;
  DaemonPause daemon(
      service_, err_, "vyr_lumoctl " + o.command,
      [this](uint32_t ms) { return session_.Sleep(ms); }, [this] { return Interrupted(); });
  if (!daemon.Begin(o.wait)) {
    if (Interrupted()) err_ << "vyr_lumoctl: interrupted\n";
    return kExitFailed;
  }
  // Stays a failure unless the whole path below succeeds; the steps that fail have printed their
  // own message.
  int status = kExitFailed;
  DeviceParameters params;
  if (Connect(port) && WaitParams(&params)) {
    const bool supported = device_support_ == kSupportedDevice;
    out_ << "Port: " << port << "\n"
         << "Board: " << Printable(identity_) << "\n"
         << "Supported: "
         << (supported ? "yes" : "no (this version's parameters are not supported here)") << "\n";
    PrintParams(out_, params);
    status = kExitOk;
  }
  // Releases the port before Finish starts the daemon, which needs it.
  session_.Close();
  if (Interrupted()) err_ << "vyr_lumoctl: interrupted\n";
  return Finish(daemon, Interrupted() ? kExitFailed : status);
}

// Works in two stages: it checks all operands, and then reads the board's values, lays the given
// ones over them and writes the whole set. The second stage keeps to a fixed order: settings file,
// board, reading back, settings file again.
int Lumoctl::Set(const Options& o) {
  // Every value is checked before anything is touched.
  struct Given {
    // An unset value means that the board keeps its own. When a name is given twice, the last
    // value counts.
    std::optional<int32_t> period, modem_width, pc_width_ms, start_delay;
    std::optional<bool> modem_with_pc;
  } given;
  if (o.operands.empty()) {
    err_ << "vyr_lumoctl: set needs at least one NAME=VALUE (see --help)\n";
    return kExitUsage;
  }
  for (const std::string& operand : o.operands) {
    // Splits at the first equals sign, so anything after it, further equals signs included,
    // belongs to the value.
    const size_t eq = operand.find('=');
    if (eq == std::string::npos) {
      err_ << "vyr_lumoctl: '" << operand << "' is no NAME=VALUE (see --help)\n";
      return kExitUsage;
    }
    const std::string name = operand.substr(0, eq);
    const std::string value = operand.substr(eq + 1);
    // Parses and checks the current operand. The target is written only when the value is a whole
    // number within the field's range, both ends included; otherwise a message is printed and the
    // result is false.
    auto number = [&](ParamField field, const char* unit, std::optional<int32_t>* out) {
      const std::optional<int32_t> n = ParseInteger(value);
      if (!n) {
        err_ << "vyr_lumoctl: " << name << "=" << value << " is not a whole number\n";
        return false;
      }
      const ParamRange range = RangeOf(field);
      if (*n < range.min || *n > range.max) {
        err_ << "vyr_lumoctl: " << name << "=" << value << " is out of range " << range.min << ".."
             << range.max << " " << unit << "\n";
        return false;
      }
      *out = *n;
      return true;
    };
    bool ok = true;
    if (name == "period") {
      ok = number(ParamField::kPeriod, "s", &given.period);
    } else if (name == "modem-width") {
      ok = number(ParamField::kModemWidth, "s", &given.modem_width);
    } else if (name == "pc-width-ms") {
      ok = number(ParamField::kPcWidthMs, "ms", &given.pc_width_ms);
    } else if (name == "start-delay") {
      if (value == "off") {
        // "off" bypasses the range check: it stands for the special value that PrintParams shows
        // as off and that no number within the range 0..65534 of the help can give.
        given.start_delay = kNoAutoStart;
      } else {
        ok = number(ParamField::kStartDelay, "s (or off)", &given.start_delay);
      }
    } else if (name == "modem-with-pc") {
      if (value == "yes" || value == "no") {
        given.modem_with_pc = value == "yes";
      } else {
        err_ << "vyr_lumoctl: modem-with-pc=" << value << " must be yes or no\n";
        ok = false;
      }
    } else {
      err_ << "vyr_lumoctl: unknown parameter '" << name << "' (see --help)\n";
      ok = false;
    }
    // Ends at the first bad operand, before the port is resolved or the daemon stopped, so a
    // typing error has no side effects.
    if (!ok) return kExitUsage;
  }

  std::string port;
  if (!ResolvePort(o, &port)) return kExitUsage;
  DaemonPause daemon(
      service_, err_, "vyr_lumoctl " + o.command,
      [this](uint32_t ms) { return session_.Sleep(ms); }, [this] { return Interrupted(); });
  if (!daemon.Begin(o.wait)) {
    if (Interrupted()) err_ << "vyr_lumoctl: interrupted\n";
    return kExitFailed;
  }
  int status = kExitFailed;
  DeviceParameters current;
  if (Connect(port) && WaitAgreedParams(&current)) {
    // Checked before anything is stored or written, so for an unsupported board the settings file
    // stays as it was too.
    if (device_support_ != kSupportedDevice) {
      err_ << "vyr_lumoctl: the board on " << port << " (" << Printable(identity_)
           << ") is a version whose parameters this system does not support; nothing written\n";
    } else {
      // The write takes a complete set of parameters, so it starts from the board's agreed values
      // and replaces only those that were given.
      DeviceParameters wanted = current;
      if (given.period) wanted.watchdog_period_s = *given.period;
      if (given.modem_width) wanted.modem_reset_width_s = *given.modem_width;
      // The board counts in steps of 30 ms: 100 ms becomes 3 steps and is shown as 90 ms. A half
      // goes to the even step, so 45 ms and 75 ms both become 2 steps, or 60 ms.
      if (given.pc_width_ms) wanted.pc_reset_width_30ms = PcResetUnitsFromMs(*given.pc_width_ms);
      if (given.modem_with_pc) wanted.modem_reset_with_pc = *given.modem_with_pc;
      if (given.start_delay) wanted.start_delay_s = *given.start_delay;

      out_ << "Writing to the board on " << port << ":\n";
      PrintParams(out_, wanted);
      out_.flush();
      std::string error;
      // The daemon's life message period goes to the file before the board
      // is written, at a value that suits the board's period and the new
      // one: however the write ends, the daemon feeds the board in time.
      int32_t safe_ms = 0;
      // If this fails the board is not written. With the new period in the board and an unsuitable
      // message period in the file, the restarted daemon could feed it too late.
      if (!StoreLifePeriodBeforeWrite(current.watchdog_period_s, wanted.watchdog_period_s,
                                      SettingsPath(), &safe_ms, &error)) {
        err_ << "vyr_lumoctl: cannot store life_beakon_period_ms in " << SettingsPath() << ": "
             << error << "; nothing written\n";
      } else {
        err_ << "Stored life_beakon_period_ms = " << safe_ms << " in " << SettingsPath()
             << " until the board holds the new period\n";
        // One deadline covers the write and the reading back: 8000 + 6000 = 14000 ms.
        session_.SetDeadline(MonotonicMs() +
                             static_cast<uint64_t>((kActionBound + kReadBound).count()));
        // The result tells how far the write got: acknowledged, read back, new period held, life
        // period stored. The branches below go through these stages in order, and the first one
        // missed decides the message.
        const ParamWriteResult written =
            WriteParamsAndStoreLifePeriod(session_, wanted, SettingsPath());
        session_.SetDeadline(0);
        if (Interrupted()) {
          // reported below
        } else if (!written.acknowledged) {
          err_ << "vyr_lumoctl: the board did not acknowledge the write; life_beakon_period_ms "
                  "stays "
               << safe_ms << ", which suits both periods\n";
        } else if (!written.read_back) {
          err_ << "vyr_lumoctl: the board's parameters did not read back the same twice in a "
                  "row; life_beakon_period_ms stays "
               << safe_ms << ", which suits both periods\n";
        } else {
          out_ << "Board on " << port << " now holds:\n";
          PrintParams(out_, written.held);
          // The final life period is due only when the board is seen to hold the new period: a
          // third of it, so 30000 ms for 90 s, and 60000 ms for 300 s because of the upper limit.
          // Otherwise the value stored before the write stays.
          if (written.holds_new_period && !written.life_period_stored) {
            err_ << "vyr_lumoctl: cannot store life_beakon_period_ms in " << SettingsPath() << ": "
                 << written.error << "\n";
          } else if (written.life_period_stored) {
            err_ << "Stored life_beakon_period_ms = "
                 << LifeBeaconPeriodMs(wanted.watchdog_period_s) << " in " << SettingsPath()
                 << "\n";
          }
          // Compares all the parameters and not just the period, so the life period can have been
          // stored and the run still fails because, say, a reset width reads back differently.
          if (written.held != wanted) {
            err_ << "vyr_lumoctl: the board reads back other values than were written\n";
          } else if (written.life_period_stored) {
            // Success needs both: the board holds what was asked for and the file holds the
            // matching life period. If the store failed, its message is already out and the status
            // stays a failure.
            status = kExitOk;
          }
        }
      }
    }
  }
  session_.Close();
  if (Interrupted()) err_ << "vyr_lumoctl: interrupted\n";
  return Finish(daemon, Interrupted() ? kExitFailed : status);
}

// Checks the command's name and the port first, so that bad usage neither stops the daemon nor
// touches the board.
int Lumoctl::Send(const Options& o) {
  if (o.operands.size() != 1) {
    err_ << "vyr_lumoctl: send needs one command: modem-reset, timer-init, timer-stop, "
            "timer-reset or pc-reset\n";
    return kExitUsage;
  }
  std::optional<BoardCommand> command;
  // Goes through all board commands and keeps the one whose name equals the operand exactly; with
  // no match the optional stays empty.
  for (const BoardCommand c : kBoardCommands)
    if (o.operands[0] == NameOf(c)) command = c;
  if (!command) {
    err_ << "vyr_lumoctl: unknown test command '" << o.operands[0]
         << "' (modem-reset, timer-init, timer-stop, timer-reset, pc-reset)\n";
    return kExitUsage;
  }
  std::string port;
  if (!ResolvePort(o, &port)) return kExitUsage;
  // Asked before the daemon is stopped, so it keeps feeding the board while the user thinks. The
  // question for timer-init has to come later, as it depends on the daemon's state and the board's
  // period.
  if (*command == BoardCommand::kPcReset && !o.yes) {
    err_ << "pc-reset makes the board reset this PC. Send it? [y/N] " << std::flush;
    std::string answer;
    if (!ReadAnswer(&answer) || (answer != "y" && answer != "Y" && answer != "yes")) {
      err_ << (Interrupted() ? "vyr_lumoctl: interrupted\n" : "vyr_lumoctl: pc-reset not sent\n");
      return kExitFailed;
    }
  }
  DaemonPause daemon(
      service_, err_, "vyr_lumoctl " + o.command,
      [this](uint32_t ms) { return session_.Sleep(ms); }, [this] { return Interrupted(); });
  if (!daemon.Begin(o.wait)) {
    if (Interrupted()) err_ << "vyr_lumoctl: interrupted\n";
    return kExitFailed;
  }
  int status = kExitFailed;
  // The order of the conditions matters: the board must be connected before ConfirmTimerInit can
  // read its period. The question is left out with --yes, and when the daemon is started again
  // after this run and will feed the board.
  if (Connect(port) &&
      (*command != BoardCommand::kTimerInit || o.yes || daemon.restarts() || ConfirmTimerInit())) {
    // The time limit starts after any question has been answered, so a slow answer does not use up
    // the 8 s meant for the board.
    session_.SetDeadline(MonotonicMs() + static_cast<uint64_t>(kActionBound.count()));
    const bool acknowledged = session_.Send(*command);
    session_.SetDeadline(0);
    if (Interrupted()) {
      // reported below
    } else if (acknowledged) {
      out_ << NameOf(*command) << ": acknowledged by the board on " << port << "\n";
      status = kExitOk;
    } else {
      err_ << "vyr_lumoctl: " << NameOf(*command) << ": not acknowledged by the board on " << port
           << "\n";
    }
  }
  // Also reached when the connection failed or the user said no; the port must be free before
  // Finish starts the daemon.
  session_.Close();
  if (Interrupted()) err_ << "vyr_lumoctl: interrupted\n";
  return Finish(daemon, Interrupted() ? kExitFailed : status);
}

}  // namespace vyr::cli
