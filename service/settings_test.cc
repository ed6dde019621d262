/*
 * Checks how the text of a settings file becomes a TParamRec and a list of problems. Each
 * LoadSettingsTest test gets its own temporary directory and an environment variable naming a file
 * in it, so the calls without a path find that file through SettingsPath(). The broader tests
 * start from a default record, edit the fields they expect to change and compare whole records, so
 * a field that changes unexpectedly fails too. The SettingKeysTest tests need no file and query
 * the table of names directly.
 */
#include "service/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/settings_store.h"
#include "service/settings_keys.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;

// Members are built in the order they stand: the directory first, then the path inside it, then
// the environment variable set to that path. Destruction runs the other way round. The file itself
// is not created here, so each test starts without one.
class LoadSettingsTest : public ::testing::Test {
 protected:
  test::TempDir temp_;
  std::string dir_ = temp_.path();
  std::string path_ = temp_ / "settings.toml";
  test::ScopedEnv settings_path_{kSettingsPathVariable, path_};
};

// Covers `from` up to but not including `to`: Entries(0, 65) gives check_addr_0 to check_addr_64,
// one name more than the loader knows.
std::string Entries(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) {
    text += "check_addr_" + std::to_string(i) + " = \"ICMP - 10.0.0." + std::to_string(i) + "\"\n";
  }
  return text;
}

TEST_F(LoadSettingsTest, EdgeCases) {
  struct Case {
    std::string title;
    std::optional<std::string> file;  // nullopt: no settings file
    // Edits a default record into the one the load must return.
    std::function<void(TParamRec&)> expect;
    size_t problems = 0;
  };
  const auto same = [](TParamRec&) {};
  // With a count outside 1 to 64 the loader reads no entry, so the expected record has a count of
  // 0 but still holds the default address in check_addr[0]. The value 4294967296 costs two
  // problems: one from the store itself and one from Reader, which finds no integer under the
  // name. One less, 4294967295, is taken as the 32-bit pattern of -1.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, same},
      {"empty file", "", same},
      {"comments only", "# nothing set\n\n", same},
      {"wait 0", "wait_time_after_start_s = 0\n",
       [](TParamRec& s) { s.wait_time_after_start_s = 1; }},
      {"wait -5", "wait_time_after_start_s = -5\n",
       [](TParamRec& s) { s.wait_time_after_start_s = 1; }},
      {"wait 1", "wait_time_after_start_s = 1\n",
       [](TParamRec& s) { s.wait_time_after_start_s = 1; }},
      {"check ok 0", "check_ok_period_s = 0\n", [](TParamRec& s) { s.check_ok_period_s = 1; }},
      {"check ok -5", "check_ok_period_s = -5\n", [](TParamRec& s) { s.check_ok_period_s = -5; }},
      {"count 65", "check_addr_count = 65\n" + Entries(0, 65),
       [](TParamRec& s) { s.check_addr_count = 0; }, 1},  // check_addr_64 is no name of ours
      {"count 0", "check_addr_count = 0\n" + Entries(0, 1),
       [](TParamRec& s) { s.check_addr_count = 0; }},
      {"count -1", "check_addr_count = -1\n" + Entries(0, 1),
       [](TParamRec& s) { s.check_addr_count = 0; }},
      {"count 64", Entries(0, 64) + "check_addr_count = 64\n",
       [](TParamRec& s) {
         // The entries stand before the count in this file; the loader looks values up by name, so
         // that order does not matter. 64 is the largest accepted count and fills the array to its
         // end.
         s.check_addr_count = 64;
         for (int i = 0; i < 64; ++i) s.check_addr[i] = "ICMP - 10.0.0." + std::to_string(i);
       }},
      {"count 2, entry 1 missing",
       "check_addr_count = 2\ncheck_addr_0 = \"HTTP - example.org\"\n"
       "check_addr_2 = \"ICMP - 10.0.0.2\"\n",
       [](TParamRec& s) {
         // Entry 1 is absent, so the loader clears it instead of moving later entries up.
         // check_addr_2 is a known name and raises no problem, but with a count of 2 the loop ends
         // at index 1 and never reads it.
         s.check_addr_count = 2;
         s.check_addr[0] = "HTTP - example.org";
         s.check_addr[1] = "";
       }},
      {"count 1, entry 0 missing", "check_addr_count = 1\n",
       [](TParamRec& s) { s.check_addr[0] = ""; }},
      {"entry without count", "check_addr_0 = \"ICMP - 10.0.0.9\"\n", same},
      {"booleans",
       "reset_modem = 2\nreset_comp = true\nconnection_need_dial = -1\n"
       "system_load_log_enable = 0\n",
       [](TParamRec& s) {
         // Any nonzero integer reads as true, so 2 and -1 do as well as 1. The stored 0 gives
         // false, which is the default already and needs no edit.
         s.reset_modem = true;
         s.reset_comp = true;
         s.connection_need_dial = true;
       }},
      {"integer stored as text", "check_wait_resp_s = \"5\"\n", same, 1},
      {"text stored as integer", "vyr_com_port = 3\n", same, 1},
      {"boolean stored as text", "reset_modem = \"yes\"\n", same, 1},
      {"count of another type", "check_addr_count = 2.0\n" + Entries(0, 2), same, 1},
      {"entry of another type", "check_addr_count = 2\ncheck_addr_0 = 7\n",
       [](TParamRec& s) {
         // check_addr_0 exists but holds an integer: Reader::Text reports it and still returns
         // true, so the entry is not cleared and the default address stays. check_addr_1 is
         // absent, which returns false and clears the entry without a report.
         s.check_addr_count = 2;
         s.check_addr[1] = "";
       },
       1},
      {"integer outside 32 bits", "log_file_max_size = 4294967296\n", same, 2},
      {"unsigned spelling of -1", "check_fail_loop_count = 4294967295\n",
       [](TParamRec& s) { s.check_fail_loop_count = -1; }},
      {"malformed line costs only itself",
       "check_wait_resp_s = 5\nlog_file_max_size 2048\nvyr_com_port = '/dev/ttyUSB0'\n",
       [](TParamRec& s) {
         // The line without an equals sign costs one problem, while the values before and after it
         // still load.
         s.check_wait_resp_s = 5;
         s.vyr_com_port = "/dev/ttyUSB0";
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Removes the file of the previous case, so that a case without a file finds none wherever it
    // stands in the list.
    fs::remove(path_);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before LoadSettings opens it.
    if (c.file) std::ofstream(path_) << *c.file;
    TParamRec expected;
    c.expect(expected);
    std::vector<std::string> problems;
    EXPECT_TRUE(LoadSettings(&problems) == expected);
    EXPECT_EQ(problems.size(), c.problems);
  }
}

// A name the system does not know (a misspelling, a number past the last
// check address) is reported with its line; the default stays in force.
TEST_F(LoadSettingsTest, UnknownNamesAreReportedWithTheirLine) {
  // Lines count from 1, with the comment and the blank line included. Names are compared
  // case-sensitively, and check_addr_07 is refused for its leading zero. check_addr_63 is the last
  // valid name, so it goes unreported even though no count is stored.
  std::ofstream(path_) << "# settings\n"
                          "life_beacon_period_ms = 1000\n"
                          "check_wait_resp_s = 5\n"
                          "\n"
                          "check_addr_64 = \"ICMP - 10.0.0.1\"\n"
                          "check_addr_07 = \"ICMP - 10.0.0.7\"\n"
                          "Life_Beakon_Period_MS = 1000\n"
                          "check_addr_63 = \"ICMP - 10.0.0.63\"\n";
  std::vector<std::string> problems;
  const TParamRec s = LoadSettings(&problems);
  EXPECT_EQ(s.life_beakon_period_ms, 60000);
  EXPECT_EQ(s.check_wait_resp_s, 5);
  const std::vector<std::string> expected = {
      path_ + ":2: life_beacon_period_ms: unknown value name, ignored",
      path_ + ":5: check_addr_64: unknown value name, ignored",
      path_ + ":6: check_addr_07: unknown value name, ignored",
      path_ + ":7: Life_Beakon_Period_MS: unknown value name, ignored",
  };
  EXPECT_EQ(problems, expected);
}

// The ten plain integers get the distinct values 61 to 70, so a table row that points at another
// integer's field shows up as a mismatch. The booleans are set to true because they default to
// false, and a value that never arrived would otherwise look right.
TEST_F(LoadSettingsTest, EveryValueReachesItsField) {
  std::ofstream(path_) << "connection_need_dial = 1\n"
                          "connection_name = \"Мой провайдер\"\n"
                          "wait_time_after_start_s = 61\n"
                          "check_ok_period_s = 62\n"
                          "check_wait_resp_s = 63\n"
                          "check_fail_period_s = 64\n"
                          "check_fail_loop_count = 65\n"
                          "reset_modem = 1\n"
                          "reset_comp = 1\n"
                          "check_fail_loop_count_before_reset_comp = 66\n"
                          "log_file_path = \"/tmp/x.log\"\n"
                          "log_file_max_size = 67\n"
                          "vyr_com_port = \"/dev/ttyS1\"\n"
                          "program_ctrl_process_name = \"prog\"\n"
                          "program_ctrl_command_line = \"/usr/bin/prog --flag \\\"a b\\\"\"\n"
                          "program_ctrl_token_process = \"Xorg\"\n"
                          "program_ctrl_check_period_s = 68\n"
                          "check_addr_count = 2\n"
                          "check_addr_0 = \"ICMP - 127.0.0.1\"\n"
                          "check_addr_1 = \"HTTP - localhost/ok\"\n"
                          "life_beakon_period_ms = 69\n"
                          "system_load_log_enable = 1\n"
                          "system_load_log_period_s = 70\n";
  TParamRec e;
  e.connection_need_dial = true;
  e.connection_name = "Мой провайдер";
  e.wait_time_after_start_s = 61;
  e.check_ok_period_s = 62;
  e.check_wait_resp_s = 63;
  e.check_fail_period_s = 64;
  e.check_fail_loop_count = 65;
  e.reset_modem = true;
  e.reset_comp = true;
  e.check_fail_loop_count_before_reset_comp = 66;
  e.log_file_path = "/tmp/x.log";
  e.log_file_max_size = 67;
  e.vyr_com_port = "/dev/ttyS1";
  e.program_ctrl_process_name = "prog";
  // The backslashes before the quotes belong to the file's syntax and are gone from the loaded
  // value.
  e.program_ctrl_command_line = "/usr/bin/prog --flag \"a b\"";
  e.program_ctrl_token_process = "Xorg";
  e.program_ctrl_check_period_s = 68;
  e.check_addr_count = 2;
  e.check_addr[0] = "ICMP - 127.0.0.1";
  e.check_addr[1] = "HTTP - localhost/ok";
  e.life_beakon_period_ms = 69;
  e.system_load_log_enable = true;
  e.system_load_log_period_s = 70;
  std::vector<std::string> problems;
  EXPECT_TRUE(LoadSettings(&problems) == e);
  EXPECT_TRUE(problems.empty());
}

TEST_F(LoadSettingsTest, ProblemsNameTheLineOrTheValue) {
  std::ofstream(path_) << "# settings\n"
                          "check_wait_resp_s = 5\n"
                          "this is not a setting\n"
                          "wait_time_after_start_s = 1.5\n";
  std::vector<std::string> problems;
  const TParamRec s = LoadSettings(&problems);
  EXPECT_EQ(s.check_wait_resp_s, 5);
  // 1.5 is not an integer, so the default stays. The later correction of a stored wait of zero or
  // less then sees 600 and leaves it.
  EXPECT_EQ(s.wait_time_after_start_s, 600);
  // An ASSERT ends the test on a wrong count, which keeps the indexing below in range. The store's
  // own problems are listed before the type errors that Reader adds.
  ASSERT_EQ(problems.size(), 2u);
  // rfind from position 0 can match only at the start, which makes this a prefix test; the wording
  // after the line number is left open.
  EXPECT_EQ(problems[0].rfind(path_ + ":3: ", 0), 0u) << problems[0];
  EXPECT_EQ(problems[1],
            "settings: value wait_time_after_start_s has the wrong type; default kept");
}

TEST_F(LoadSettingsTest, UnreadableFileKeepsDefaultsAndSaysWhy) {
  fs::create_directory(path_);  // exists, but cannot be read as a file
  std::vector<std::string> problems;
  EXPECT_TRUE(LoadSettings(&problems) == TParamRec{});
  ASSERT_EQ(problems.size(), 1u);
  // The directory has to pass SettingsExist() and then fail in Open(), since a path taken as
  // missing would give defaults with no problem at all. The error text must name the path.
  EXPECT_NE(problems[0].find(path_), std::string::npos) << problems[0];
}

TEST_F(LoadSettingsTest, ReadsWhatTheStoreWrote) {
  SettingsStore store;
  ASSERT_TRUE(store.OpenOrCreate(path_));
  ASSERT_TRUE(store.WriteInteger("reset_comp", 1));
  ASSERT_TRUE(store.WriteInteger("check_addr_count", 1));
  ASSERT_TRUE(store.WriteText("check_addr_0", "ICMP - 127.0.0.1"));
  ASSERT_TRUE(store.WriteText("connection_name", "dial \"up\" \\ line"));
  // The store is still open here, so its writes must already be in the file. A null list is
  // allowed and drops the problems.
  const TParamRec s = LoadSettings(path_, nullptr);
  EXPECT_TRUE(s.reset_comp);
  EXPECT_EQ(s.check_addr_count, 1);
  EXPECT_EQ(s.check_addr[0], "ICMP - 127.0.0.1");
  EXPECT_EQ(s.connection_name, "dial \"up\" \\ line");
}

TEST(SettingKeysTest, KnownNames) {
  const struct {
    const char* name;
    bool known;
  } cases[] = {
      {"life_beakon_period_ms", true},
      {"life_beacon_period_ms", false},
      {"check_addr_count", true},
      {"check_addr_0", true},
      {"check_addr_63", true},
      {"check_addr_64", false},
      {"check_addr_07", false},
      {"check_addr_", false},
      {"check_addr_-1", false},
      {"check_addr_1x", false},
      {"", false},
  };
  // The refused numbered names each fail a different check: 64 is past the range, 07 has a leading
  // zero, the bare prefix has no digits, -1 parses but is negative, and 1x leaves a character
  // unread.
  for (const auto& c : cases) EXPECT_EQ(IsKnownSettingName(c.name), c.known) << c.name;
}

TEST(SettingKeysTest, DefaultsAreTheRecordsAndNamesAreUnique) {
  const SettingKey* period = FindSettingKey("life_beakon_period_ms");
  ASSERT_NE(period, nullptr);
  EXPECT_EQ(period->type, SettingType::kInteger);
  EXPECT_EQ(DefaultInteger(*period), 60000);
  const SettingKey* dial = FindSettingKey("connection_need_dial");
  ASSERT_NE(dial, nullptr);
  EXPECT_EQ(dial->type, SettingType::kBoolean);
  EXPECT_EQ(DefaultInteger(*dial), 0);
  EXPECT_EQ(DefaultText(*FindSettingKey("log_file_path")), "/var/log/vyr_log.txt");
  // The count stands outside the table, so this lookup is null although IsKnownSettingName accepts
  // the name.
  EXPECT_EQ(FindSettingKey("check_addr_count"), nullptr);
  // FindSettingKey returns the first match, so a second row with the same name could never be
  // found through it.
  for (size_t i = 0; i < kSettingKeys.size(); ++i) {
    for (size_t j = i + 1; j < kSettingKeys.size(); ++j) {
      EXPECT_NE(kSettingKeys[i].name, kSettingKeys[j].name);
    }
  }
}

}  // namespace
}  // namespace vyr
