// The parameter page's checks and conversions, and its timer's decisions.
#include "board_tools/param_checks.h"

#include <gtest/gtest.h>

#include "board_tools/param_page.h"

namespace vyr::config {
namespace {

using Result = ParamCheck::Result;

// An input that passes every check, so a case that changes one field fails or succeeds because of
// that field alone.
ParamInput Valid() {
  return ParamInput{.period_s = "180",
                    .modem_width_s = "5",
                    .pc_width_ms = "300",
                    .modem_reset_with_pc = true,
                    .auto_start = true,
                    .start_delay_s = "300"};
}

// One row of the table. Only one of field and sent is compared, depending on result; the other
// stays empty.
struct CheckCase {
  const char* what;
  ParamInput input;
  Result result;
  ParamField field;       // when failing
  DeviceParameters sent;  // when ok
};

// Walks both edges of the period and the upper edges of the other fields, then the parsing
// failures and the order of the checks.
TEST(ParamChecks, WriteChecksStopAtTheFirstFailure) {
  // Returns a changed copy of a fresh valid input, so the cases don't affect one another.
  auto with = [](auto change) {
    ParamInput in = Valid();
    change(in);
    return in;
  };
  // The record that Valid() must produce: 300 ms becomes 10 units of 30 ms, and 300 is the start
  // delay in seconds.
  const DeviceParameters base{180, 5, 10, 300, true};
  auto sent = [&](auto change) {
    DeviceParameters p = base;
    change(p);
    return p;
  };
  const CheckCase cases[] = {
      {"valid", Valid(), Result::kOk, {}, base},
      {"period 0",
       with([](auto& i) { i.period_s = "0"; }),
       Result::kOutOfRange,
       ParamField::kPeriod,
       {}},
      {"period 1", with([](auto& i) { i.period_s = "1"; }), Result::kOk, {}, sent([](auto& p) {
         p.watchdog_period_s = 1;
       })},
      {"period 65535",
       with([](auto& i) { i.period_s = "65535"; }),
       Result::kOk,
       {},
       sent([](auto& p) { p.watchdog_period_s = 65535; })},
      {"period 65536",
       with([](auto& i) { i.period_s = "65536"; }),
       Result::kOutOfRange,
       ParamField::kPeriod,
       {}},
      {"modem 256",
       with([](auto& i) { i.modem_width_s = "256"; }),
       Result::kOutOfRange,
       ParamField::kModemWidth,
       {}},
      {"pc -1",
       with([](auto& i) { i.pc_width_ms = "-1"; }),
       Result::kOutOfRange,
       ParamField::kPcWidthMs,
       {}},
      {"pc 15", with([](auto& i) { i.pc_width_ms = "15"; }), Result::kOk, {}, sent([](auto& p) {
         // 15 is half a unit above 0, and 0 is even, so it rounds down.
         p.pc_reset_width_30ms = 0;
       })},
      {"pc 45", with([](auto& i) { i.pc_width_ms = "45"; }), Result::kOk, {}, sent([](auto& p) {
         // 45 / 30 leaves 1 unit and rest 15; the odd count goes up to 2.
         p.pc_reset_width_30ms = 2;
       })},
      {"pc 75", with([](auto& i) { i.pc_width_ms = "75"; }), Result::kOk, {}, sent([](auto& p) {
         // 75 / 30 leaves 2 units and rest 15; the even count stays, so 45 and 75 meet at the same
         // value.
         p.pc_reset_width_30ms = 2;
       })},
      {"pc 7650", with([](auto& i) { i.pc_width_ms = "7650"; }), Result::kOk, {}, sent([](auto& p) {
         p.pc_reset_width_30ms = 255;
       })},
      {"pc 7651",
       with([](auto& i) { i.pc_width_ms = "7651"; }),
       Result::kOutOfRange,
       ParamField::kPcWidthMs,
       {}},
      {"delay 65534",
       with([](auto& i) { i.start_delay_s = "65534"; }),
       Result::kOk,
       {},
       sent([](auto& p) { p.start_delay_s = 65534; })},
      {"delay 65535",
       with([](auto& i) { i.start_delay_s = "65535"; }),
       Result::kOutOfRange,
       ParamField::kStartDelay,
       {}},
      {"period not a number",
       with([](auto& i) { i.period_s = "12a"; }),
       Result::kNotANumber,
       ParamField::kPeriod,
       {}},
      {"empty modem width",
       with([](auto& i) { i.modem_width_s = ""; }),
       Result::kNotANumber,
       ParamField::kModemWidth,
       {}},
      {"first failure wins",
       with([](auto& i) {
         // Two fields are bad in different ways. The period is read first, so its range failure is
         // reported and "x" is never parsed.
         i.period_s = "0";
         i.pc_width_ms = "x";
       }),
       Result::kOutOfRange,
       ParamField::kPeriod,
       {}},
      {"delay ignored without automatic start",
       with([](auto& i) {
         i.auto_start = false;
         // This text would fail as kNotANumber if it were read; success shows that the cleared
         // check box keeps it out.
         i.start_delay_s = "not a number";
       }),
       Result::kOk,
       {},
       sent([](auto& p) { p.start_delay_s = 0xFFFF; })},
  };
  for (const CheckCase& c : cases) {
    const ParamCheck check = CheckParamInput(c.input);
    EXPECT_EQ(check.result, c.result) << c.what;
    // A failed check may return a partly filled record, so params are compared only after success.
    if (c.result == Result::kOk) {
      EXPECT_EQ(check.params, c.sent) << c.what;
    } else {
      EXPECT_EQ(check.field, c.field) << c.what;
    }
  }
}

TEST(ParamChecks, WindowMessages) {
  ParamInput in = Valid();
  // One above the upper limit, so the message has to carry the name of the PC width field.
  in.pc_width_ms = "7651";
  EXPECT_EQ(WindowMessageOf(CheckParamInput(in)),
            "Параметр \"Длительность сигнала сброса ПК\" выходит за пределы допустимого "
            "диапазона.");
  // The point stops the digit check, so this is a wrong value and not a range failure, although
  // 1.5 lies between the limits.
  in.pc_width_ms = "1.5";
  EXPECT_EQ(WindowMessageOf(CheckParamInput(in)), "Введено некорректное значение.");
}

TEST(ParamChecks, IntegerSpellings) {
  EXPECT_EQ(ParseInteger("42"), 42);
  EXPECT_EQ(ParseInteger(" -7 "), -7);
  EXPECT_EQ(ParseInteger("+3"), 3);
  EXPECT_EQ(ParseInteger("2147483647"), 2147483647);
  // The first three run out of text before a digit, and the next three contain a character that is
  // no digit. 99999999999 fits 64 bits but not 32, and the last is a digit outside ASCII, whose
  // bytes don't fall between '0' and '9'.
  for (const char* bad : {"", " ", "-", "0x10", "1e3", "12 3", "99999999999", "٣"})
    EXPECT_FALSE(ParseInteger(bad).has_value()) << bad;
}

TEST(ParamChecks, PcWidthRoundsHalvesToEven) {
  // Values around the halves: 16 is just past one and goes up, 134 is 4 units and rest 14 and
  // stays. 7635 is 254 units and rest 15, an even count, so only values above it reach 255.
  const std::pair<int, int> cases[] = {{0, 0},  {14, 0},  {15, 0},  {16, 1},     {45, 2},
                                       {75, 2}, {105, 4}, {134, 4}, {7635, 254}, {7650, 255}};
  for (auto [ms, units] : cases) EXPECT_EQ(PcResetUnitsFromMs(ms), units) << ms;
}

// The third of the period is the protocol's rule (device_link's protocol
// test); here only the cap the tools put on it.
TEST(ParamChecks, LifeBeaconIsTheLongestThatFeedsThriceAtMostAMinute) {
  // 179 s gives 59666 because the third is cut, not rounded. 180 s meets the cap exactly, and from
  // 181 s on the cap decides.
  const std::pair<int, int> cases[] = {{1, 333},     {90, 30000},  {179, 59666},
                                       {180, 60000}, {181, 60000}, {65535, 60000}};
  for (auto [period, ms] : cases) EXPECT_EQ(LifeBeaconPeriodMs(period), ms) << period;
}

TEST(ParamChecks, TextsOfARead) {
  // 0xFFFF in the delay's place means no automatic start, so the text must be "0" and not "65535".
  ParamTexts t = TextsOf({60, 5, 10, 0xFFFF, false});
  EXPECT_EQ(t.period_s, "60");
  EXPECT_EQ(t.pc_width_ms, "300");
  EXPECT_FALSE(t.auto_start);
  EXPECT_EQ(t.start_delay_s, "0");
  // An ordinary delay must turn the automatic start on and appear as its own text.
  t = TextsOf({600, 10, 100, 300, true});
  EXPECT_TRUE(t.auto_start);
  EXPECT_EQ(t.start_delay_s, "300");
  EXPECT_TRUE(t.modem_reset_with_pc);
}

}  // namespace
}  // namespace vyr::config
