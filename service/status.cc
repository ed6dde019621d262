#include "service/status.h"

#include <cstdio>

#include "service/reset_history.h"

namespace vyr {

namespace {

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonTime(int64_t t) { return t == 0 ? "null" : JsonText(UtcTimeText(t)); }
std::string JsonBool(bool b) { return b ? "true" : "false"; }

// A label value of the exposition format.
std::string LabelText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

class Metrics {
 public:
  void Add(const char* name, const char* type, const char* help, const std::string& value,
           const std::string& labels = {}) {
    text_ += std::string("# HELP vyr_lumo_") + name + " " + help + "\n";
    text_ += std::string("# TYPE vyr_lumo_") + name + " " + type + "\n";
    text_ += std::string("vyr_lumo_") + name + labels + " " + value + "\n";
  }
  std::string text() const { return text_; }

 private:
  std::string text_;
};

std::string N(int64_t n) { return std::to_string(n); }
std::string B(bool b) { return b ? "1" : "0"; }

}  // namespace

std::string StatusJson(const DaemonStatus& s) {
  const bool has_cycle = s.last_cycle_s != 0;
  std::string j = "{\n";
  j += "  \"running\": " + JsonBool(s.running) + ",\n";
  j += "  \"pid\": " + N(s.pid) + ",\n";
  j += "  \"process_start\": " + std::to_string(s.process_start) + ",\n";
  j += "  \"service_started\": " + JsonTime(s.started_s) + ",\n";
  j += "  \"board\": {\n";
  j += "    \"port\": " + JsonText(s.port) + ",\n";
  j += "    \"model\": " + (s.board.empty() ? std::string("null") : JsonText(s.board)) + ",\n";
  j += "    \"connected\": " + JsonBool(s.board_connected) + ",\n";
  j += "    \"connected_since\": " + JsonTime(s.board_connected ? s.connected_since_s : 0) + ",\n";
  j += "    \"timer_running\": " + JsonBool(s.timer_running) + "\n";
  j += "  },\n";
  j += "  \"checks\": {\n";
  j += "    \"last_cycle\": " + JsonTime(s.last_cycle_s) + ",\n";
  j += "    \"last_result\": " +
       (has_cycle ? std::string(s.last_cycle_ok ? "\"ok\"" : "\"fail\"") : "null") + ",\n";
  j += "    \"failed_cycles_in_row\": " + N(s.failed_cycles_in_row) + ",\n";
  j += "    \"modem_resets_24h\": " + N(s.modem_resets_24h) + ",\n";
  j += "    \"pc_resets_24h\": " + N(s.pc_resets_24h) + ",\n";
  j += "    \"modem_resets_total\": " + N(s.modem_resets_total) + ",\n";
  j += "    \"pc_resets_total\": " + N(s.pc_resets_total) + "\n";
  j += "  },\n";
  j += "  \"program\": {\n";
  j += "    \"name\": " + (s.program.empty() ? std::string("null") : JsonText(s.program)) + ",\n";
  j += "    \"last_check\": " + JsonTime(s.program_checked_s) + ",\n";
  j += "    \"seen_running\": " +
       (s.program_checked_s != 0 ? JsonBool(s.program_running) : std::string("null")) + ",\n";
  j += "    \"starts\": " + N(s.program_starts) + "\n";
  j += "  },\n";
  j += "  \"budget\": {\n";
  j += "    \"pc_reset_limit_per_24h\": " + N(s.pc_reset_limit) + ",\n";
  j += "    \"pc_resets_left\": " + (s.pc_reset_limit > 0 ? N(s.pc_resets_left) : "null") + ",\n";
  j += "    \"modem_resets_only_until\": " + JsonTime(s.pc_resets_blocked_until_s) + "\n";
  j += "  }\n";
  j += "}\n";
  return j;
}

std::string StatusMetrics(const DaemonStatus& s) {
  Metrics m;
  m.Add("service_running", "gauge", "Whether the watchdog service runs.", B(s.running));
  m.Add("service_start_timestamp_seconds", "gauge", "When the watchdog service started.",
        N(s.started_s));
  m.Add("board_info", "gauge", "The board's port and how the board names itself.", "1",
        "{port=\"" + LabelText(s.port) + "\",board=\"" + LabelText(s.board) + "\"}");
  m.Add("board_connected", "gauge", "Whether the board is connected and its timer started.",
        B(s.board_connected));
  m.Add("board_connected_since_timestamp_seconds", "gauge",
        "When the board was last connected (0 while it is not).",
        N(s.board_connected ? s.connected_since_s : 0));
  m.Add("board_timer_running", "gauge", "Whether the board's watchdog timer runs.",
        B(s.timer_running));
  m.Add("check_last_cycle_timestamp_seconds", "gauge",
        "When the last connectivity check cycle ended (0 before the first).", N(s.last_cycle_s));
  m.Add("check_last_cycle_ok", "gauge", "Whether the last connectivity check cycle succeeded.",
        B(s.last_cycle_s != 0 && s.last_cycle_ok));
  m.Add("check_failed_cycles_in_row", "gauge", "Connectivity check cycles failed in a row.",
        N(s.failed_cycles_in_row));
  m.Add("modem_resets_last_24h", "gauge", "Modem resets requested in the last 24 hours.",
        N(s.modem_resets_24h));
  m.Add("pc_resets_last_24h", "gauge", "PC resets requested in the last 24 hours.",
        N(s.pc_resets_24h));
  m.Add("modem_resets_total", "counter", "Modem resets requested, as the reset history holds them.",
        N(s.modem_resets_total));
  m.Add("pc_resets_total", "counter", "PC resets requested, as the reset history holds them.",
        N(s.pc_resets_total));
  m.Add("program_running", "gauge", "Whether the supervised program was running at its last check.",
        B(s.program_checked_s != 0 && s.program_running));
  m.Add("program_starts_total", "counter", "Starts of the supervised program by this run.",
        N(s.program_starts));
  m.Add("pc_reset_limit", "gauge", "PC resets allowed in any 24 hours (0: no limit).",
        N(s.pc_reset_limit));
  if (s.pc_reset_limit > 0) {
    m.Add("pc_resets_left", "gauge", "PC resets left of the limit in the last 24 hours.",
          N(s.pc_resets_left));
  }
  return m.text();
}

}  // namespace vyr
