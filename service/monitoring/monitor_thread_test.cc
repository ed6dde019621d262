#include "service/monitoring/monitor_thread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "service/log.h"
#include "settings/settings.h"

namespace vyr {
namespace {

TEST(CheckEntry, ParsedByPosition) {
  struct Case {
    const char* entry;
    CheckEntry::Kind kind;
    const char* host;
  } cases[] = {
      {"HTTP - example.org/path", CheckEntry::kHttp, "example.org/path"},
      {"ICMP - 192.0.2.1", CheckEntry::kIcmp, "192.0.2.1"},
      {"ICMP:::192.0.2.1", CheckEntry::kIcmp, "192.0.2.1"},  // the separator is not read
      {"192.0.2.1", CheckEntry::kIcmp, "192.0.2.1"},         // no kind: the whole text
      {"icmp - 192.0.2.1", CheckEntry::kIcmp, "icmp - 192.0.2.1"},
      {"PING - host", CheckEntry::kIcmp, "PING - host"},
      {"HTTP - ", CheckEntry::kHttp, ""},
      {"HTTP", CheckEntry::kHttp, ""},
      {"", CheckEntry::kIcmp, ""},
  };
  for (const auto& c : cases) {
    CheckEntry e = ParseCheckEntry(c.entry);
    EXPECT_EQ(e.kind, c.kind) << c.entry;
    EXPECT_EQ(e.host, c.host) << c.entry;
  }
}

// Runs a sequence of cycle outcomes ('+' success, '-' failure) through the
// policy and writes down the requests per cycle: 'm' modem, 'p' PC, 'b'
// both, '.' none; a PC reset withheld by the budget: 'M' with a modem reset
// in its place, 'x' with nothing. `pc_budget` PC resets are allowed (less
// than 0: no limit).
std::string RunPolicy(const std::string& outcomes, int32_t n, int32_t m, bool modem, bool pc,
                      int32_t pc_budget = -1) {
  TParamRec s;
  s.check_fail_loop_count = n;
  s.check_fail_loop_count_before_reset_comp = m;
  s.reset_modem = modem;
  s.reset_comp = pc;
  ResetPolicyState state;
  bool previous = true;
  std::string requests;
  for (char o : outcomes) {
    bool ok = o == '+';
    ResetDecision d = ApplyResetPolicy(ok, previous, s, &state, pc_budget != 0);
    previous = ok;
    if (d.pc_reset && pc_budget > 0) --pc_budget;
    if (d.pc_reset_withheld) {
      EXPECT_FALSE(d.pc_reset);
      requests += d.modem_reset ? 'M' : 'x';
      continue;
    }
    requests += d.modem_reset && d.pc_reset ? 'b' : d.modem_reset ? 'm' : d.pc_reset ? 'p' : '.';
  }
  return requests;
}

TEST(ResetPolicy, RequestsOverRunsOfOutcomes) {
  struct Case {
    const char* outcomes;
    int32_t n, m;
    bool modem, pc;
    const char* requests;
    int32_t pc_budget = -1;
  } cases[] = {
      // N = 10: the first request at the 11th failed cycle, then every 10.
      {"-----------", 10, 2, true, false, "..........m"},
      {"---------------------", 10, 2, true, false, "..........m.........m"},
      // Modem and PC: the third modem reset (exceeding M = 2) brings the PC.
      {"-------------------------------", 10, 2, true, true, "..........m.........m.........b"},
      // PC only: at N + 1, then every N.
      {"-------", 3, 2, false, true, "...p..p"},
      // Neither: nothing is ever requested.
      {"----------", 2, 0, false, false, ".........."},
      // A success in the middle starts the count anew.
      {"--+---", 2, 2, true, false, ".....m"},
      // Modem resets of separate outages add up until a PC reset.
      {"---+---+---", 2, 1, true, true, "..m...b...m"},
      // N <= 0: a request at every failed cycle, never at a successful one.
      {"-+-+", 0, 5, true, false, "m.m."},
      {"--", -3, 5, false, true, "pp"},
      {"+++", 0, 0, true, true, "..."},
      // M < 0 with PC resets on: every failed cycle asks for the PC, only those.
      {"+-+-", 10, -1, false, true, ".p.p"},
      {"--", 1, -1, true, true, "pb"},
      // A spent PC reset budget: the escalation asks for the modem instead,
      // or for nothing without modem resets; the next escalation again
      // needs M + 1 modem resets.
      {"-----", 1, 0, true, true, ".bMMM", 1},
      {"-------", 1, 1, true, true, ".mbmMmM", 1},
      {"-----", 1, 0, false, true, ".pxxx", 1},
      {"---", 1, 0, true, true, ".MM", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunPolicy(c.outcomes, c.n, c.m, c.modem, c.pc, c.pc_budget), c.requests)
        << c.outcomes << " N=" << c.n << " M=" << c.m << " modem=" << c.modem << " pc=" << c.pc
        << " budget=" << c.pc_budget;
  }
}

// Between its due times the monitor waits without passes; a stop ends that
// wait at once, whatever the periods.
TEST(MonitorThread, StopEndsTheWaitForTheNextCheck) {
  const std::string log = ::testing::TempDir() + "vyr_monitor_test_" + std::to_string(getpid());
  LogConfigure(log, 1024);
  LogOpen();
  struct Case {
    const char* what;
    std::string process;
  } cases[] = {
      {"nothing to check or supervise", ""},
      {"a supervised program found, next check in 10 minutes", "monitor_tests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TParamRec settings;
    settings.check_addr_count = 0;
    settings.program_ctrl_process_name = c.process;
    settings.program_ctrl_command_line = c.process.empty() ? "" : "/bin/true";
    settings.program_ctrl_check_period_s = 600;
    const DaemonTimings timings;
    TOSMonitorThread monitor(settings, nullptr, nullptr, timings);
    ASSERT_TRUE(monitor.Start());
    if (!c.process.empty()) {
      // The first check is done: the thread waits for the next one.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      auto logged = [&] {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {}).find("check process ok") !=
               std::string::npos;
      };
      while (!logged() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_TRUE(logged());
    }
    const auto start = std::chrono::steady_clock::now();
    monitor.Terminate();
    ASSERT_TRUE(monitor.WaitFor(5000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  }
  LogConfigure("", 1024);
  std::remove(log.c_str());
}

}  // namespace
}  // namespace vyr
