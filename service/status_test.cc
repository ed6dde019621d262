/*
 * Checks the status record's two renderings, the JSON and the metrics text, against one sample
 * that comes with and without a PC reset limit. The JSON is searched for expected pieces and
 * parsed back into an equal record. The metrics text goes through promtool where that is
 * installed, and its names are compared with those the alerting rules use. Both variants are
 * needed because parts of the output depend on the limit.
 */
#include "service/status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "platform/file.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

// The port holds a quote and a backslash to exercise the JSON escaping. program_checked_s is left
// at 0, which must come out as a null seen_running. The limited variant blocks resets until 86400
// s after started_s, so the two times read the same on consecutive days.
DaemonStatus Sample(bool limited) {
  DaemonStatus s;
  s.running = true;
  s.pid = 4242;
  s.process_start = 777;
  s.started_s = 1797000000;
  s.port = "COM\"3\\";
  s.board = "VYR Lumo 1.2";
  s.board_connected = true;
  s.connected_since_s = 1797000005;
  s.timer_running = true;
  s.last_cycle_s = 1797000100;
  s.last_cycle_ok = false;
  s.failed_cycles_in_row = 31;
  s.modem_resets_24h = 3;
  s.pc_resets_24h = 1;
  s.modem_resets_total = 9;
  s.pc_resets_total = 2;
  s.program = "kiosk";
  s.program_starts = 2;
  if (limited) {
    s.pc_reset_limit = 1;
    s.pc_resets_left = 0;
    s.pc_resets_blocked_until_s = 1797086400;
  }
  return s;
}

TEST(Status, JsonShowsEveryPart) {
  const std::string json = StatusJson(Sample(true));
  for (const char* part :
       {"\"running\": true", "\"pid\": 4242", "\"service_started\": \"2026-12-11T14:40:00Z\"",
        "\"port\": \"COM\\\"3\\\\\"", "\"model\": \"VYR Lumo 1.2\"", "\"connected\": true",
        "\"timer_running\": true", "\"last_result\": \"fail\"", "\"failed_cycles_in_row\": 31",
        "\"pc_resets_24h\": 1", "\"modem_resets_total\": 9", "\"name\": \"kiosk\"",
        "\"seen_running\": null", "\"starts\": 2", "\"pc_reset_limit_per_24h\": 1",
        "\"pc_resets_left\": 0", "\"modem_resets_only_until\": \"2026-12-12T14:40:00Z\""}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
  // Without a limit nothing is left to count.
  EXPECT_NE(StatusJson(Sample(false)).find("\"pc_resets_left\": null"), std::string::npos);
  // What vyr_lumoctl reads back.
  for (bool limited : {false, true})
    EXPECT_EQ(ParseStatusJson(StatusJson(Sample(limited))), Sample(limited));
  // Nothing is salvaged from broken text: an unclosed object, a key without a value, an array and
  // trailing characters each give nullopt.
  for (const char* bad : {"", "{", "{\"running\": }", "[1]", "{\"a\": 1} x"})
    EXPECT_FALSE(ParseStatusJson(bad)) << bad;
}

// The metrics file as a collector reads it: checked by the format's own
// linter.
TEST(Status, MetricsPassTheFormatsChecker) {
  const std::string promtool = "/usr/bin/promtool";
  if (access(promtool.c_str(), X_OK) != 0)
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  test::TempDir dir;
  for (bool limited : {false, true}) {
    const std::string text = StatusMetrics(Sample(limited));
    EXPECT_NE(text.find("vyr_lumo_pc_resets_total 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE vyr_lumo_modem_resets_total counter\n"), std::string::npos);
    // Present exactly when a limit is set; a 0 without one would read as a spent budget.
    EXPECT_EQ(text.find("pc_resets_left") != std::string::npos, limited);
    test::WriteFile(dir / "vyr_lumo.prom", text);
    const std::string out = dir / "promtool.out";
    const std::string command =
        promtool + " check metrics < " + (dir / "vyr_lumo.prom") + " > " + out + " 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(out).value_or("") << text;
  }
}

// The fleets' alerting rules (packaging/prometheus) name only metrics that
// this writer writes, with a limit set and without: a renamed metric would
// leave its alert silent for good.
TEST(Status, AlertRulesNameWrittenMetrics) {
  const auto rules =
      ReadFile(std::string(VYR_SOURCE_DIR) + "/packaging/prometheus/vyr_lumo.rules.yml");
  ASSERT_TRUE(rules);
  const std::string written = StatusMetrics(Sample(false)) + StatusMetrics(Sample(true));
  const std::regex name("vyr_lumo_[a-z0-9_]+");
  std::set<std::string> used;
  for (auto it = std::sregex_iterator(rules->begin(), rules->end(), name);
       it != std::sregex_iterator(); ++it) {
    used.insert(it->str());
  }
  // Keeps the loop below from passing because the pattern matched nothing.
  EXPECT_GE(used.size(), 5u);
  // The newline before and the space after pin a whole sample line: a HELP or TYPE line starts
  // with "#", and a name that is only the beginning of a longer one does not match.
  for (const std::string& metric : used)
    EXPECT_NE(written.find("\n" + metric + " "), std::string::npos) << metric << " is not written";
}

}  // namespace
}  // namespace vyr
