// The simulator's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/board.h"

namespace vyr::sim {

/// The --help text.
extern const char kUsage[];

/// What the command line asks for.
struct Options {
  std::string port_dir;
  std::string name = "COM1";
  std::string control_fifo;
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
  bool hang_at_write = false;
  unsigned noisy_reads = 0;
  unsigned noisy_next = 0;
};

/// Parses a decimal number in [min, max] into *out; false when `text` is not one.
bool ParseLong(const char* text, long min, long max, long* out);

/// "lumo" or "kestrova"; false for anything else.
bool ParseModel(std::string_view text, Model* model);

/// Parses the command line; false (after a message) when it is unusable. *help is set when
/// --help was asked for.
bool ParseOptions(int argc, char** argv, Options* o, bool* help);

}  // namespace vyr::sim
