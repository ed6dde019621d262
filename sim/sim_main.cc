// vyr_lumo_sim: a watchdog board on a pseudo terminal, for tests, benches and people.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"

namespace vyr::sim {
namespace {

constexpr int64_t kBurstGapMs = 20;     // a quiet gap this long ends an input burst
constexpr int64_t kSplitGapMs = 120;    // well above the host's 50 ms burst gap
constexpr uint8_t kGarbageByte = 0xA5;  // appended to replies by the garbage fault

const char kUsage[] =
    "Usage: vyr_lumo_sim [options]\n"
    "Simulates the VYR watchdog board on a pseudo terminal.\n"
    "\n"
    "Port:\n"
    "  --port-dir DIR        create the alias DIR/NAME -> /dev/pts/N (removed on exit)\n"
    "  --name NAME           alias name (default COM1)\n"
    "Board:\n"
    "  --model lumo|kestrova identification model (default lumo)\n"
    "  --version-text TEXT   version text after the model name (default v2.3.1)\n"
    "  --unsupported-version version text v0.1.0 ('0' at reply byte 10, '1' at 12)\n"
    "  --params-file FILE    load parameters at start, save them on CMD_WRITE_PARAMS\n"
    "  --start-delay S       automatic start after power-on, 65535 = none (default)\n"
    "  --watchdog-period S   watchdog period in device seconds (default 180)\n"
    "  --pc-width N          PC reset width in 30 ms units (default 10)\n"
    "  --modem-width S       modem reset width in seconds (default 5)\n"
    "  --with-pc 0|1         also reset the modem when the watchdog fires (default 0)\n"
    "  (parameter options override the values loaded from --params-file)\n"
    "Time (for tests):\n"
    "  --second-ms MS        real length of one device second (default 1000); scales the\n"
    "                        watchdog period and the start delay, e.g. 10 = 100x faster\n"
    "  --period-ms MS        watchdog period in real ms, overriding the stored period\n"
    "Faults (also changeable on standard input):\n"
    "  --silent              send no replies\n"
    "  --delay MS            wait MS before each reply\n"
    "  --split               send replies of 2+ bytes in two parts 120 ms apart\n"
    "  --garbage             append a byte 0xA5 to each reply, in the same burst\n"
    "  --wrong-ack           acknowledge with 'X' instead of 'Z'\n"
    "\n"
    "Commands on standard input, one per line (each answered by a \"ctl ...\" line):\n"
    "  silent on|off   delay MS   split on|off   garbage on|off   wrong-ack on|off\n"
    "  model lumo|kestrova   version TEXT   hangup   power-cycle   status   quit\n"
    "End of standard input does not stop the simulator; SIGINT, SIGTERM or quit do.\n"
    "\n"
    "Standard output: one line per event, \"[seconds.ms] message\", the first being\n"
    "\"pty /dev/pts/N\". Messages: rx CMD_<name>, rx CMD_WRITE_PARAMS <params>,\n"
    "rx unknown command 0xNN, rx garbage N bytes: HH ..., tx Z|X, tx ident TEXT,\n"
    "tx params <params>, tx split tail N bytes, tx garbage N bytes: HH, tx suppressed (silent),\n"
    "event watchdog started|stopped|fired, event pc reset, event modem reset,\n"
    "event power-on, event power-on auto start, event hangup, pty PATH, alias PATH.\n";

struct Options {
  std::string port_dir;
  std::string name = "COM1";
  Model model = Model::kLumo;
  std::string version = "v2.3.1";
  std::string params_file;
  std::optional<long> start_delay, period, pc_width, modem_width, with_pc;
  double second_ms = 1000.0;
  std::optional<int64_t> period_ms;
  bool silent = false;
  int64_t delay_ms = 0;
  bool split = false;
  bool garbage = false;
  bool wrong_ack = false;
};

bool ParseLong(const char* text, long min, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

bool ParseModel(std::string_view text, Model* model) {
  if (text == "lumo") {
    *model = Model::kLumo;
  } else if (text == "kestrova") {
    *model = Model::kKestrova;
  } else {
    return false;
  }
  return true;
}

/// Parses the command line; false (after a message) when it is unusable.
bool ParseOptions(int argc, char** argv, Options* o, bool* help) {
  enum {
    kPortDir = 256,
    kName,
    kModel,
    kVersion,
    kUnsupported,
    kParamsFile,
    kStartDelay,
    kPeriod,
    kPcWidth,
    kModemWidth,
    kWithPc,
    kSecondMs,
    kPeriodMs,
    kSilent,
    kDelay,
    kSplit,
    kGarbage,
    kWrongAck,
    kHelp
  };
  static const option kLong[] = {{"port-dir", required_argument, nullptr, kPortDir},
                                 {"name", required_argument, nullptr, kName},
                                 {"model", required_argument, nullptr, kModel},
                                 {"version-text", required_argument, nullptr, kVersion},
                                 {"unsupported-version", no_argument, nullptr, kUnsupported},
                                 {"params-file", required_argument, nullptr, kParamsFile},
                                 {"start-delay", required_argument, nullptr, kStartDelay},
                                 {"watchdog-period", required_argument, nullptr, kPeriod},
                                 {"pc-width", required_argument, nullptr, kPcWidth},
                                 {"modem-width", required_argument, nullptr, kModemWidth},
                                 {"with-pc", required_argument, nullptr, kWithPc},
                                 {"second-ms", required_argument, nullptr, kSecondMs},
                                 {"period-ms", required_argument, nullptr, kPeriodMs},
                                 {"silent", no_argument, nullptr, kSilent},
                                 {"delay", required_argument, nullptr, kDelay},
                                 {"split", no_argument, nullptr, kSplit},
                                 {"garbage", no_argument, nullptr, kGarbage},
                                 {"wrong-ack", no_argument, nullptr, kWrongAck},
                                 {"help", no_argument, nullptr, kHelp},
                                 {nullptr, 0, nullptr, 0}};
  *help = false;
  int c;
  long v = 0;
  auto number = [&](long min, long max, std::optional<long>* out) {
    if (!ParseLong(optarg, min, max, &v)) return false;
    *out = v;
    return true;
  };
  while ((c = getopt_long(argc, argv, "h", kLong, nullptr)) != -1) {
    bool ok = true;
    switch (c) {
      case kPortDir:
        o->port_dir = optarg;
        break;
      case kName:
        o->name = optarg;
        ok = !o->name.empty() && o->name.find('/') == std::string::npos;
        break;
      case kModel:
        ok = ParseModel(optarg, &o->model);
        break;
      case kVersion:
        o->version = optarg;
        break;
      case kUnsupported:
        o->version = "v0.1.0";
        break;
      case kParamsFile:
        o->params_file = optarg;
        break;
      case kStartDelay:
        ok = number(0, 0xFFFF, &o->start_delay);
        break;
      case kPeriod:
        ok = number(0, 0xFFFF, &o->period);
        break;
      case kPcWidth:
        ok = number(0, 0xFF, &o->pc_width);
        break;
      case kModemWidth:
        ok = number(0, 0xFF, &o->modem_width);
        break;
      case kWithPc:
        ok = number(0, 1, &o->with_pc);
        break;
      case kSecondMs: {
        char* end = nullptr;
        o->second_ms = std::strtod(optarg, &end);
        ok = *end == '\0' && o->second_ms > 0;
        break;
      }
      case kPeriodMs:
        ok = ParseLong(optarg, 1, 1L << 40, &v);
        o->period_ms = v;
        break;
      case kSilent:
        o->silent = true;
        break;
      case kDelay:
        ok = ParseLong(optarg, 0, 3600000, &v);
        o->delay_ms = v;
        break;
      case kSplit:
        o->split = true;
        break;
      case kGarbage:
        o->garbage = true;
        break;
      case kWrongAck:
        o->wrong_ack = true;
        break;
      case 'h':
      case kHelp:
        *help = true;
        return true;
      default:
        return false;  // getopt_long has said what is wrong
    }
    if (!ok) {
      std::fprintf(stderr, "vyr_lumo_sim: bad value '%s' (see --help)\n", optarg ? optarg : "");
      return false;
    }
  }
  if (optind < argc) {
    std::fprintf(stderr, "vyr_lumo_sim: unexpected argument '%s'\n", argv[optind]);
    return false;
  }
  return true;
}

/// A pseudo terminal that looks like a raw serial line from the slave side.
class Pty {
 public:
  Pty() = default;
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  Pty& operator=(Pty&& other) noexcept {
    std::swap(master_, other.master_);
    std::swap(slave_, other.slave_);
    std::swap(path_, other.path_);
    return *this;
  }
  ~Pty() { Close(); }

  /// Opens a new master and keeps one slave descriptor of its own, so that the master
  /// neither hangs up nor reports EIO while no client has the port open.
  bool Open(std::string* error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return Fail("posix_openpt", error);
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      return Fail("pty setup", error);
    }
    path_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return Fail("open slave", error);
    termios tio{};
    if (tcgetattr(slave_, &tio) != 0) return Fail("tcgetattr", error);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (tcsetattr(slave_, TCSANOW, &tio) != 0) return Fail("tcsetattr", error);
    const int flags = fcntl(master_, F_GETFL);
    if (flags < 0 || fcntl(master_, F_SETFL, flags | O_NONBLOCK) != 0) {
      return Fail("fcntl", error);
    }
    return true;
  }

  void Close() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    master_ = slave_ = -1;
  }

  int master() const { return master_; }
  const std::string& path() const { return path_; }

 private:
  bool Fail(const char* what, std::string* error) {
    *error = std::string(what) + ": " + std::strerror(errno);
    Close();
    return false;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

/// Points DIR/NAME at `target`, replacing whatever link was there.
bool PointAlias(const std::string& alias, const std::string& target, std::string* error) {
  const std::string tmp = alias + ".tmp" + std::to_string(getpid());
  unlink(tmp.c_str());
  if (symlink(target.c_str(), tmp.c_str()) != 0 || rename(tmp.c_str(), alias.c_str()) != 0) {
    *error = "alias " + alias + ": " + std::strerror(errno);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

/// Removes the alias only while it still points at `target`: another simulator may own it now.
void RemoveAlias(const std::string& alias, const std::string& target) {
  char buf[256];
  const ssize_t n = readlink(alias.c_str(), buf, sizeof buf - 1);
  if (n < 0) return;
  buf[n] = '\0';
  if (target == buf) unlink(alias.c_str());
}

class Simulator {
 public:
  explicit Simulator(const Options& o)
      : opts_(o), start_(std::chrono::steady_clock::now()), board_(InitialParams(), Logger()) {
    board_.set_model(o.model);
    board_.set_version(o.version);
    board_.set_second_ms(o.second_ms);
    board_.set_period_override_ms(o.period_ms);
    board_.set_params_file(o.params_file);
    if (!o.port_dir.empty()) alias_ = o.port_dir + "/" + o.name;
  }

  /// Runs until a signal or "quit"; returns the process exit status.
  int Run() {
    if (!SetUpSignals() || !OpenPort()) return 1;
    board_.PowerOn(NowMs());
    if (!load_note_.empty()) Log(load_note_);
    while (!quit_) {
      const int64_t now = NowMs();
      board_.Tick(now);
      if (!burst_.empty() && now - last_rx_ms_ >= kBurstGapMs) {
        std::vector<uint8_t> burst;
        burst.swap(burst_);
        for (Reply& r : board_.HandleBurst(burst, now)) Schedule(std::move(r), now);
      }
      SendDue(now);
      WaitForWork(now);
    }
    pty_.Close();
    if (!alias_.empty()) RemoveAlias(alias_, pty_.path());
    return 0;
  }

 private:
  struct Pending {
    int64_t due_ms;
    std::string bytes;
    std::vector<std::string> logs;
  };

  BoardParams InitialParams() {
    BoardParams p;
    if (!opts_.params_file.empty()) {
      if (LoadParamsFile(opts_.params_file, &p)) {
        load_note_ = "params loaded " + DescribeParams(p);
      } else if (access(opts_.params_file.c_str(), F_OK) == 0) {
        load_note_ = "error cannot read params file " + opts_.params_file;
      }
    }
    if (opts_.start_delay) p.start_delay_s = static_cast<uint16_t>(*opts_.start_delay);
    if (opts_.period) p.watchdog_period_s = static_cast<uint16_t>(*opts_.period);
    if (opts_.pc_width) p.pc_reset_width_30ms = static_cast<uint8_t>(*opts_.pc_width);
    if (opts_.modem_width) p.modem_reset_width_s = static_cast<uint8_t>(*opts_.modem_width);
    if (opts_.with_pc) p.modem_reset_with_pc = *opts_.with_pc == 1;
    return p;
  }

  Board::LogFn Logger() {
    return [this](std::string_view line) { Log(line); };
  }

  int64_t NowUs() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
        .count();
  }
  int64_t NowMs() const { return NowUs() / 1000; }

  void Log(std::string_view message) {
    const int64_t us = NowUs();
    std::printf("[%5lld.%03lld] %.*s\n", static_cast<long long>(us / 1000000),
                static_cast<long long>(us / 1000 % 1000), static_cast<int>(message.size()),
                message.data());
    std::fflush(stdout);
  }

  bool SetUpSignals() {
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signal_fd_ < 0) {
      std::fprintf(stderr, "vyr_lumo_sim: signalfd: %s\n", std::strerror(errno));
      return false;
    }
    return true;
  }

  bool OpenPort() {
    std::string error;
    if (!alias_.empty()) mkdir(opts_.port_dir.c_str(), 0755);
    if (!pty_.Open(&error) || (!alias_.empty() && !PointAlias(alias_, pty_.path(), &error))) {
      std::fprintf(stderr, "vyr_lumo_sim: %s\n", error.c_str());
      return false;
    }
    AnnouncePort();
    return true;
  }

  void AnnouncePort() {
    Log("pty " + pty_.path());
    if (!alias_.empty()) Log("alias " + alias_);
  }

  /// Replaces the pty: the client sees its line hang up, and the alias leads to a fresh one.
  void Hangup() {
    // The new pty is opened before the old one is closed so that it gets a different number.
    Pty fresh;
    std::string error;
    const std::string old_path = pty_.path();
    if (!fresh.Open(&error)) {
      Log("error hangup: " + error);
      return;
    }
    pty_.Close();
    pty_ = std::move(fresh);
    burst_.clear();
    output_.clear();
    if (!alias_.empty() && !PointAlias(alias_, pty_.path(), &error)) Log("error " + error);
    Log("event hangup");
    AnnouncePort();
  }

  void Schedule(Reply reply, int64_t now) {
    if (silent_) {
      Log("tx suppressed (silent)");
      return;
    }
    Pending first{now + delay_ms_, std::move(reply.bytes), {std::move(reply.log)}};
    if (!output_.empty()) first.due_ms = std::max(first.due_ms, output_.back().due_ms);
    if (reply.kind == Reply::Kind::kAck && wrong_ack_) {
      first.bytes = "X";
      first.logs = {"tx X"};
    }
    std::optional<Pending> tail;
    if (split_ && first.bytes.size() >= 2) {
      const size_t half = first.bytes.size() / 2;
      const std::string rest = first.bytes.substr(half);
      first.bytes.resize(half);
      tail = Pending{first.due_ms + kSplitGapMs,
                     rest,
                     {"tx split tail " + std::to_string(rest.size()) + " bytes"}};
    }
    Pending& last = tail ? *tail : first;
    if (garbage_) {
      last.bytes.push_back(static_cast<char>(kGarbageByte));
      char hex[40];
      std::snprintf(hex, sizeof hex, "tx garbage 1 bytes: %02X", kGarbageByte);
      last.logs.push_back(hex);
    }
    output_.push_back(std::move(first));
    if (tail) output_.push_back(std::move(*tail));
  }

  void SendDue(int64_t now) {
    while (!output_.empty() && output_.front().due_ms <= now) {
      Pending p = std::move(output_.front());
      output_.pop_front();
      const ssize_t n = write(pty_.master(), p.bytes.data(), p.bytes.size());
      for (const std::string& line : p.logs) Log(line);
      if (n != static_cast<ssize_t>(p.bytes.size())) {
        Log(std::string("error tx: ") + (n < 0 ? std::strerror(errno) : "short write"));
      }
    }
  }

  void WaitForWork(int64_t now) {
    std::optional<int64_t> wake = board_.NextDeadline();
    auto earliest = [&](int64_t t) { wake = wake ? std::min(*wake, t) : t; };
    if (!burst_.empty()) earliest(last_rx_ms_ + kBurstGapMs);
    if (!output_.empty()) earliest(output_.front().due_ms);
    int timeout = -1;
    if (wake) timeout = static_cast<int>(std::clamp<int64_t>(*wake - now, 0, 60000));

    pollfd fds[3] = {{pty_.master(), POLLIN, 0}, {signal_fd_, POLLIN, 0}, {stdin_fd_, POLLIN, 0}};
    if (poll(fds, 3, timeout) < 0) return;
    if (fds[0].revents & POLLIN) ReadPort();
    if (fds[1].revents & POLLIN) {
      signalfd_siginfo info;
      if (read(signal_fd_, &info, sizeof info) > 0) {
        Log("event signal " + std::to_string(info.ssi_signo));
        quit_ = true;
      }
    }
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) ReadStdin();
  }

  void ReadPort() {
    uint8_t buf[256];
    const ssize_t n = read(pty_.master(), buf, sizeof buf);
    if (n <= 0) return;
    burst_.insert(burst_.end(), buf, buf + n);
    last_rx_ms_ = NowMs();
  }

  void ReadStdin() {
    char buf[512];
    const ssize_t n = read(stdin_fd_, buf, sizeof buf);
    if (n <= 0) {
      // Without a controller the board simply goes on running.
      stdin_fd_ = -1;
      return;
    }
    stdin_line_.append(buf, n);
    size_t nl;
    while ((nl = stdin_line_.find('\n')) != std::string::npos) {
      std::string line = stdin_line_.substr(0, nl);
      stdin_line_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) Control(line);
    }
  }

  /// Carries out one control command and answers with "ctl <command>" or "ctl error ...".
  void Control(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, arg;
    in >> cmd;
    std::getline(in >> std::ws, arg);
    auto on_off = [&](bool* flag) {
      if (arg != "on" && arg != "off") return false;
      *flag = arg == "on";
      return true;
    };
    bool ok = true;
    bool echo = true;
    if (cmd == "silent") {
      ok = on_off(&silent_);
    } else if (cmd == "split") {
      ok = on_off(&split_);
    } else if (cmd == "garbage") {
      ok = on_off(&garbage_);
    } else if (cmd == "wrong-ack") {
      ok = on_off(&wrong_ack_);
    } else if (cmd == "delay") {
      long v = 0;
      ok = ParseLong(arg.c_str(), 0, 3600000, &v);
      if (ok) delay_ms_ = v;
    } else if (cmd == "model") {
      Model m;
      ok = ParseModel(arg, &m);
      if (ok) board_.set_model(m);
    } else if (cmd == "version") {
      ok = !arg.empty();
      if (ok) board_.set_version(arg);
    } else if (cmd == "hangup") {
      Log("ctl " + line);
      echo = false;
      Hangup();
    } else if (cmd == "power-cycle") {
      Log("ctl " + line);
      echo = false;
      Log("event power-on");
      board_.PowerOn(NowMs());
    } else if (cmd == "status") {
      echo = false;
      Log(board_.Status(NowMs()));
    } else if (cmd == "quit") {
      quit_ = true;
    } else {
      ok = false;
    }
    if (!ok) {
      Log("ctl error: " + line);
    } else if (echo) {
      Log("ctl " + line);
    }
  }

  Options opts_;
  std::chrono::steady_clock::time_point start_;
  std::string load_note_;
  Board board_;
  Pty pty_;
  std::string alias_;
  int signal_fd_ = -1;
  int stdin_fd_ = STDIN_FILENO;
  std::string stdin_line_;
  std::vector<uint8_t> burst_;
  int64_t last_rx_ms_ = 0;
  std::deque<Pending> output_;
  bool quit_ = false;
  bool silent_ = opts_.silent;
  int64_t delay_ms_ = opts_.delay_ms;
  bool split_ = opts_.split;
  bool garbage_ = opts_.garbage;
  bool wrong_ack_ = opts_.wrong_ack;
};

}  // namespace
}  // namespace vyr::sim

int main(int argc, char** argv) {
  vyr::sim::Options options;
  bool help = false;
  if (!vyr::sim::ParseOptions(argc, argv, &options, &help)) return 2;
  if (help) {
    std::fputs(vyr::sim::kUsage, stdout);
    return 0;
  }
  vyr::sim::Simulator sim(options);
  return sim.Run();
}
