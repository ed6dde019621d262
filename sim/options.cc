#include "sim/options.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vyr::sim {

const char kUsage[] =
    "Usage: vyr_lumo_sim [options]\n"
    "Simulates the VYR watchdog board on a pseudo terminal.\n"
    "\n"
    "Port:\n"
    "  --port-dir DIR        create the alias DIR/NAME -> /dev/pts/N (removed on exit)\n"
    "  --name NAME           alias name (default COM1)\n"
    "Control:\n"
    "  --control FIFO        also take the commands below from FIFO (made when missing and\n"
    "                        then removed on exit), e.g. echo 'unplug 1000' >FIFO from a script\n"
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
    "  --hang-at-write       hang when a parameter write arrives, before storing it: no\n"
    "                        command is taken or answered until the fault is switched off\n"
    "  --noisy-reads N       every N-th parameter report is 7 bytes of line noise\n"
    "  --noisy-next N        the first N parameter reports are line noise, the later clean\n"
    "\n"
    "Commands on standard input, one per line (each answered by a \"ctl ...\" line):\n"
    "  silent on|off   delay MS   split on|off   garbage on|off   wrong-ack on|off\n"
    "  hang-at-write on|off (off also ends a hang)   noisy-reads N (0: off)\n"
    "  noisy-next N (the next N parameter reports are noise)\n"
    "  model lumo|kestrova   version TEXT   hangup   power-cycle   status   quit\n"
    "  unplug [MS]     the adapter pulled out: the client's line hangs up and the alias is\n"
    "                  removed; with MS it is plugged back on its own after MS ms\n"
    "  replug          plugged back: a fresh pty behind the same alias\n"
    "  unplug-at-read MS  the next parameter read unplugs the board for MS ms before it\n"
    "                  answers (a loose plug while a host connects)\n"
    "The board runs on while unplugged: its watchdog keeps counting.\n"
    "End of standard input does not stop the simulator; SIGINT, SIGTERM or quit do.\n"
    "\n"
    "Standard output: one line per event, \"[seconds.ms] message\", the first being\n"
    "\"pty /dev/pts/N\". Messages: rx CMD_<name>, rx CMD_WRITE_PARAMS <params>,\n"
    "rx unknown command 0xNN, rx garbage N bytes: HH ..., tx Z|X, tx ident TEXT,\n"
    "tx params <params>, tx noise HH ..., tx split tail N bytes, tx garbage N bytes: HH,\n"
    "tx suppressed (silent), rx CMD_WRITE_PARAMS <params> (not stored), rx 0xNN ignored (hung),\n"
    "event hang, event hang ended,\n"
    "event watchdog started|stopped|fired, event pc reset, event modem reset,\n"
    "event power-on, event power-on auto start, event hangup, event unplug, event replug,\n"
    "pty PATH, alias PATH.\n";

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

bool ParseOptions(int argc, char** argv, Options* o, bool* help) {
  enum {
    kPortDir = 256,
    kName,
    kControl,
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
    kHangAtWrite,
    kNoisyReads,
    kNoisyNext,
    kHelp
  };
  static const option kLong[] = {{"port-dir", required_argument, nullptr, kPortDir},
                                 {"name", required_argument, nullptr, kName},
                                 {"control", required_argument, nullptr, kControl},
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
                                 {"hang-at-write", no_argument, nullptr, kHangAtWrite},
                                 {"noisy-reads", required_argument, nullptr, kNoisyReads},
                                 {"noisy-next", required_argument, nullptr, kNoisyNext},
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
      case kControl:
        o->control_fifo = optarg;
        ok = !o->control_fifo.empty();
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
      case kHangAtWrite:
        o->hang_at_write = true;
        break;
      case kNoisyReads:
        ok = ParseLong(optarg, 0, 1000000, &v);
        o->noisy_reads = static_cast<unsigned>(v);
        break;
      case kNoisyNext:
        ok = ParseLong(optarg, 0, 1000000, &v);
        o->noisy_next = static_cast<unsigned>(v);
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

}  // namespace vyr::sim
