/*
 * Turns a DaemonStatus into JSON and into metrics text, and reads the JSON back. StatusJson and
 * ParseStatusJson are two halves of one format: the reader flattens the nested objects into a map
 * keyed by dotted paths such as "board.port", and the parser picks its fields from that map, so a
 * key renamed in one must be renamed in the other. Times are held as seconds since 1970 with 0
 * meaning none, and are written as UTC text by the calendar helpers. StatusMetrics goes one way
 * and has no reader here.
 */
#include "service/status.h"

#include <charconv>
#include <cstdio>
#include <map>
#include <type_traits>

namespace vyr {

namespace {

constexpr int64_t kDaySeconds = 24 * 60 * 60;

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, which puts a leap day at the
  // very end of the shifted year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are lowered by 399 first to round down. Year
  // -1 gives era -1 and year 399 of that era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from March 1. The term (153 * n + 2) / 5 gives the days before month
  // n, with March as 0: 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and the constant moves day 0 to 1970-01-01. That date is
  // year 1969 after the shift: era 4 gives 584388, the day in the era is 135080, and their sum is
  // exactly 719468.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: for 2000-02-29 doe is 146096, and 145999 / 365 gives 399, where 146000 would give a 400th
  // year that does not exist.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of DaysFromCivil, again with March as 0. Day 365 of the shifted year
  // gives 1827 / 153 = 11, which is February, and leaves day 29.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// The whole text must be one decimal number; an empty text or a trailing character fails. After a
// failure *out may already hold the leading digits, so callers must use it only on true.
bool ReadNumber(std::string_view text, int64_t* out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// A JSON text read into "section.key" -> value: strings unquoted, other
// values as written. Enough for the status file, which nests one deep.
class JsonReader {
 public:
  // Keeps a view, not a copy: the text must outlive the reader.
  explicit JsonReader(std::string_view text) : t_(text) {}

  // Succeeds when the text is one object with nothing but blanks after it. The position is not
  // reset, so a reader serves one call, and after a failure *out may hold the values read so far.
  bool Read(std::map<std::string, std::string>* out) {
    out_ = out;
    Blank();
    if (!Object("")) return false;
    Blank();
    return i_ == t_.size();
  }

 private:
  void Blank() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t'))
      ++i_;
  }
  // Skips blanks before it looks, so the grammar methods need not care about layout. On a mismatch
  // the blanks stay consumed but the character does not.
  bool Take(char c) {
    Blank();
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool String(std::string* s) {
    if (!Take('"')) return false;
    while (i_ < t_.size() && t_[i_] != '"') {
      char c = t_[i_++];
      // An escaped character without a case below stands for itself, which covers the quote and
      // the backslash.
      if (c == '\\') {
        if (i_ >= t_.size()) return false;
        c = t_[i_++];
        if (c == 'n')
          c = '\n';
        else if (c == 't')
          c = '\t';
        else if (c == 'r')
          c = '\r';
        else if (c == 'u') {
          int64_t code = 0;
          if (i_ + 4 > t_.size()) return false;
          const auto [end, ec] = std::from_chars(t_.data() + i_, t_.data() + i_ + 4, code, 16);
          if (ec != std::errc() || end != t_.data() + i_ + 4) return false;
          i_ += 4;
          c = code < 0x80 ? static_cast<char>(code) : '?';
        }
      }
      *s += c;
    }
    // The loop ends at a quote or at the end of the text, so this fails for an unterminated
    // string.
    return Take('"');
  }
  bool Value(const std::string& path) {
    Blank();
    if (i_ >= t_.size()) return false;
    // The dot extends the path: the key "port" inside "board" is stored as "board.port".
    if (t_[i_] == '{') return Object(path + ".");
    if (t_[i_] == '"') {
      std::string s;
      if (!String(&s)) return false;
      (*out_)[path] = s;
      return true;
    }
    // A number, true, false or null runs up to a comma, a closing brace, a space or a newline and
    // is stored unparsed; the parser's helpers interpret it later.
    const size_t start = i_;
    while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ' ' && t_[i_] != '\n')
      ++i_;
    if (i_ == start) return false;
    (*out_)[path] = std::string(t_.substr(start, i_ - start));
    return true;
  }
  bool Object(const std::string& prefix) {
    if (!Take('{')) return false;
    // Accepts an empty object. After a comma another quoted key is required, so a comma before the
    // closing brace fails the whole read.
    if (Take('}')) return true;
    do {
      std::string key;
      if (!String(&key) || !Take(':') || !Value(prefix + key)) return false;
    } while (Take(','));
    return Take('}');
  }

  std::string_view t_;
  size_t i_ = 0;
  std::map<std::string, std::string>* out_ = nullptr;
};

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that the bytes of UTF-8 text are 0x80 and above rather than negative, and do not
  // pass for control characters.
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

// 0 stands for no time and becomes null. ParseUtcTimeText refuses "null", so the field keeps its
// default when the text is read back.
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
  // Writes the help line, the type line and one sample. `labels` comes complete with its braces
  // and with its values already escaped. Each name is to be added once, since every call repeats
  // both header lines.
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

std::string UtcTimeText(int64_t time_s) {
  // Rounds down for times before 1970 too, so the rest of the day is never negative. For -1 this
  // gives day -1 and a rest of 86399, which is 1969-12-31T23:59:59Z.
  const int64_t days =
      time_s >= 0 ? time_s / kDaySeconds : (time_s - kDaySeconds + 1) / kDaySeconds;
  const int64_t rest = time_s - days * kDaySeconds;
  int64_t y = 0;
  unsigned m = 0, d = 0;
  CivilFromDays(days, &y, &m, &d);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<long long>(y), m, d, static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return buf;
}

std::optional<int64_t> ParseUtcTimeText(std::string_view t) {
  // YYYY-MM-DDThh:mm:ssZ
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!ReadNumber(t.substr(0, 4), &y) || !ReadNumber(t.substr(5, 2), &mo) ||
      !ReadNumber(t.substr(8, 2), &d) || !ReadNumber(t.substr(11, 2), &h) ||
      !ReadNumber(t.substr(14, 2), &mi) || !ReadNumber(t.substr(17, 2), &s))
    return std::nullopt;
  // Second 60 is let through for a leap second and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * kDaySeconds +
         h * 3600 + mi * 60 + s;
}

// Commas are written by hand: the last line of each section has none, because JsonReader refuses
// one before a closing brace.
std::string StatusJson(const DaemonStatus& s) {
  // Until a cycle has ended last_cycle_ok says nothing, so the result is written as null instead
  // of "fail".
  const bool has_cycle = s.last_cycle_s != 0;
  std::string j = "{\n";
  j += "  \"running\": " + JsonBool(s.running) + ",\n";
  j += "  \"pid\": " + N(s.pid) + ",\n";
  // Converted in its own type; N would pass it through int64_t.
  j += "  \"process_start\": " + std::to_string(s.process_start) + ",\n";
  j += "  \"service_started\": " + JsonTime(s.started_s) + ",\n";
  j += "  \"board\": {\n";
  j += "    \"port\": " + JsonText(s.port) + ",\n";
  j += "    \"model\": " + (s.board.empty() ? std::string("null") : JsonText(s.board)) + ",\n";
  j += "    \"connected\": " + JsonBool(s.board_connected) + ",\n";
  // A start time left from an earlier connection is hidden while the board is not connected.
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
  // Without a limit there is no remainder to state, so null is written whatever pc_resets_left
  // holds.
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
  // The value is a constant 1; the information is in the labels, which are escaped because the
  // board's name is free text.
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
  // Where the JSON says null the metric says 0, so before the first cycle this reads as not
  // succeeded; the timestamp above, also 0, tells the two apart.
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
  // Left out when there is no limit, because a 0 would read as no resets left.
  if (s.pc_reset_limit > 0) {
    m.Add("pc_resets_left", "gauge", "PC resets left of the limit in the last 24 hours.",
          N(s.pc_resets_left));
  }
  return m.text();
}

// Returns null when the text does not parse as one object. A missing key leaves its field at the
// default, so a file with fewer values is still accepted.
std::optional<DaemonStatus> ParseStatusJson(std::string_view text) {
  std::map<std::string, std::string> v;
  if (!JsonReader(text).Read(&v)) return std::nullopt;
  DaemonStatus s;
  auto text_of = [&](const char* key, std::string* out) {
    if (auto it = v.find(key); it != v.end() && it->second != "null") *out = it->second;
  };
  // Anything but true reads as false, including the null written for a program that was never
  // checked.
  auto flag = [&](const char* key, bool* out) {
    if (auto it = v.find(key); it != v.end()) *out = it->second == "true";
  };
  // Parses into an int64_t and then casts to the field's own type. Null or other text that is no
  // number leaves the field alone, as with pc_resets_left when there is no limit.
  auto number = [&](const char* key, auto* out) {
    int64_t n = 0;
    if (auto it = v.find(key); it != v.end() && ReadNumber(it->second, &n))
      *out = static_cast<std::remove_reference_t<decltype(*out)>>(n);
  };
  auto time = [&](const char* key, int64_t* out) {
    if (auto it = v.find(key); it != v.end())
      if (auto t = ParseUtcTimeText(it->second)) *out = *t;
  };
  flag("running", &s.running);
  number("pid", &s.pid);
  // Parsed straight into the field to match how it was written, without the int64_t step of
  // `number`.
  if (auto it = v.find("process_start"); it != v.end())
    std::from_chars(it->second.data(), it->second.data() + it->second.size(), s.process_start);
  time("service_started", &s.started_s);
  text_of("board.port", &s.port);
  text_of("board.model", &s.board);
  flag("board.connected", &s.board_connected);
  time("board.connected_since", &s.connected_since_s);
  flag("board.timer_running", &s.timer_running);
  time("checks.last_cycle", &s.last_cycle_s);
  // "fail" and null both give false; last_cycle_s tells them apart, staying at its default when no
  // cycle has ended.
  if (auto it = v.find("checks.last_result"); it != v.end()) s.last_cycle_ok = it->second == "ok";
  number("checks.failed_cycles_in_row", &s.failed_cycles_in_row);
  number("checks.modem_resets_24h", &s.modem_resets_24h);
  number("checks.pc_resets_24h", &s.pc_resets_24h);
  number("checks.modem_resets_total", &s.modem_resets_total);
  number("checks.pc_resets_total", &s.pc_resets_total);
  text_of("program.name", &s.program);
  time("program.last_check", &s.program_checked_s);
  flag("program.seen_running", &s.program_running);
  number("program.starts", &s.program_starts);
  number("budget.pc_reset_limit_per_24h", &s.pc_reset_limit);
  number("budget.pc_resets_left", &s.pc_resets_left);
  time("budget.modem_resets_only_until", &s.pc_resets_blocked_until_s);
  return s;
}

}  // namespace vyr
