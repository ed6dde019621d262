/*
 * Checks how stored settings become a TParamRec, and what is reported when they cannot. The
 * fixture points the loader at a settings file in a temporary directory; a test writes that file,
 * loads it, and compares the record and the list of problems with what it expects. Other tests go
 * through SettingsStore and WriteSetting, so that writer and reader are held to the same format.
 * The last ones need no settings file: they check the names, defaults and range checks of
 * kSettingTable, and that the README's table agrees with it.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "platform/settings_store.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;

// LoadSettings(&problems) is given no path and finds the file through the environment variable set
// here. The file itself is not created, so a test that writes nothing loads from a missing file.
class LoadSettingsTest : public ::testing::Test {
 protected:
  // Members are initialized in the order of declaration: the directory must exist before the paths
  // are taken from it, and path_ before the variable is set to it.
  test::TempDir temp_;
  std::string dir_ = temp_.path();
  std::string path_ = temp_ / "settings.toml";
  test::ScopedEnv settings_path_{kSettingsPathVariable, path_};
};

// Lines for the entries from `from` up to but not including `to`: Entries(0, 2) gives check_addr_0
// and check_addr_1. The last number of each address is the entry's index, so a value that lands in
// the wrong slot shows.
std::string Entries(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) {
    text += "check_addr_" + std::to_string(i) + " = \"ICMP - 10.0.0." + std::to_string(i) + "\"\n";
  }
  return text;
}

// A record starts from the defaults, and `expect` changes just what the file should change. The
// count decides how the addresses are read: without one, a stored entry is passed over and the
// default address stays; with a count of 1 and no entry, the default address gives way to an empty
// text. A count outside 0 to 64 is reported and becomes 0.
TEST_F(LoadSettingsTest, EdgeCases) {
  struct Case {
    std::string title;
    std::optional<std::string> file;  // nullopt: no settings file
    std::function<void(TParamRec&)> expect;
    // How many problems are to be reported. A value may be adjusted without a report: a wait of 0
    // becomes 1 with no problem listed.
    size_t problems = 0;
  };
  // For files that must leave the defaults untouched, whether or not they cause a problem.
  const auto same = [](TParamRec&) {};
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
       [](TParamRec& s) { s.check_addr_count = 0; }, 2},  // and check_addr_64 is no name of ours
      {"count 0", "check_addr_count = 0\n" + Entries(0, 1),
       [](TParamRec& s) { s.check_addr_count = 0; }},
      {"count -1", "check_addr_count = -1\n" + Entries(0, 1),
       [](TParamRec& s) { s.check_addr_count = 0; }, 1},
      {"count 64", Entries(0, 64) + "check_addr_count = 64\n",
       [](TParamRec& s) {
         // 64 is the largest count accepted, so the last slot, 63, is filled too. The count stands
         // after the entries here: their order in the file does not matter.
         s.check_addr_count = 64;
         for (int i = 0; i < 64; ++i) s.check_addr[i] = "ICMP - 10.0.0." + std::to_string(i);
       }},
      {"count 2, entry 1 missing",
       "check_addr_count = 2\ncheck_addr_0 = \"HTTP - example.org\"\n"
       "check_addr_2 = \"ICMP - 10.0.0.2\"\n",
       [](TParamRec& s) {
         // Entry 1 is missing and becomes empty, without closing the gap: entry 2 does not move
         // up, and lying past the count it is not loaded. Neither is a problem.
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
         // An integer other than 0 counts as true, here 2 and -1, as does a TOML true. The stored
         // 0 leaves system_load_log_enable false.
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
         // An entry of the wrong type differs from a missing one: entry 0 keeps the default
         // address and is reported, while the absent entry 1 is just empty.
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
         // The line without "=" is reported, and the settings before and after it still load;
         // log_file_max_size keeps its default. The single-quoted text is accepted as well.
         s.check_wait_resp_s = 5;
         s.vyr_com_port = "/dev/ttyUSB0";
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // The previous case's file would otherwise still be there for a case that wants none.
    fs::remove(path_);
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // load. An empty string still creates a file, unlike nullopt.
    if (c.file) std::ofstream(path_) << *c.file;
    TParamRec expected;
    c.expect(expected);
    std::vector<std::string> problems;
    // Comparing whole records also catches a value that reached a field it does not belong to.
    EXPECT_TRUE(LoadSettings(&problems) == expected);
    EXPECT_EQ(problems.size(), c.problems);
  }
}

// A name the system does not know (a misspelling, a number past the last
// check address) is reported with its line; the default stays in force.
TEST_F(LoadSettingsTest, UnknownNamesAreReportedWithTheirLine) {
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

// Each row's value reaches its own field and no other: a value unlike its
// default is stored for one row at a time.
TEST_F(LoadSettingsTest, EveryRowReachesItsField) {
  for (const SettingRow& row : kSettingTable) {
    SCOPED_TRACE(std::string(row.name));
    TParamRec expected;
    std::string file;
    const std::string name(row.name);
    // row.field holds a pointer to a member of TParamRec, and the member's type selects the
    // branch. Both the file's text and the expected record are made from the same row, so a new
    // row of one of these types is covered without a change here.
    std::visit(
        [&](auto field) {
          using Field = std::remove_reference_t<decltype(expected.*field)>;
          if constexpr (std::is_same_v<Field, int32_t>) {
            file = name + " = 4321\n";
            // The loader applies the row's check, so the expected value must pass through it too:
            // for check_addr_count, 4321 turns into 0.
            expected.*field = ApplyCheck(row, 4321);
          } else if constexpr (std::is_same_v<Field, bool>) {
            // The opposite of the default, since a value equal to it would pass even if it were
            // never read.
            file = name + " = " + (row.default_integer != 0 ? "0" : "1") + "\n";
            expected.*field = row.default_integer == 0;
          } else if constexpr (std::is_same_v<Field, std::string>) {
            // Non-ASCII letters and escaped quotes must survive the reading.
            file = name + " = \"Мой \\\"текст\\\" 1\"\n";
            expected.*field = "Мой \"текст\" 1";
          } else {
            // The list row's name is only a prefix, to which the index is added. The count has to
            // be stored as well, or the entries would be passed over.
            file = "check_addr_count = 2\n" + name + "0 = \"ICMP - 127.0.0.1\"\n" + name +
                   "1 = \"HTTP - localhost/ok\"\n";
            expected.check_addr_count = 2;
            (expected.*field)[0] = "ICMP - 127.0.0.1";
            (expected.*field)[1] = "HTTP - localhost/ok";
          }
        },
        row.field);
    std::ofstream(path_, std::ios::trunc) << file;
    std::vector<std::string> problems;
    EXPECT_TRUE(LoadSettings(&problems) == expected) << file;
    // 4321 addresses are more than the service reads: it says so.
    EXPECT_EQ(problems.size(), &row == &kCheckAddrCountRow ? 1u : 0u);
  }
}

// The two kinds of problem are worded differently: a line that cannot be parsed is given by path
// and line number, a value of the wrong type by its name. 1.5 is not rounded to an integer, so the
// default of 600 stays.
TEST_F(LoadSettingsTest, ProblemsNameTheLineOrTheValue) {
  std::ofstream(path_) << "# settings\n"
                          "check_wait_resp_s = 5\n"
                          "this is not a setting\n"
                          "wait_time_after_start_s = 1.5\n";
  std::vector<std::string> problems;
  const TParamRec s = LoadSettings(&problems);
  EXPECT_EQ(s.check_wait_resp_s, 5);
  EXPECT_EQ(s.wait_time_after_start_s, 600);
  ASSERT_EQ(problems.size(), 2u);
  // rfind with position 0 matches only at the start of the text, so this is a test for the prefix.
  EXPECT_EQ(problems[0].rfind(path_ + ":3: ", 0), 0u) << problems[0];
  EXPECT_EQ(problems[1],
            "settings: value wait_time_after_start_s has the wrong type; default kept");
}

// Unlike a missing file, which is normal and silent, one that exists but cannot be read is a
// problem to report.
TEST_F(LoadSettingsTest, UnreadableFileKeepsDefaultsAndSaysWhy) {
  fs::create_directory(path_);  // exists, but cannot be read as a file
  std::vector<std::string> problems;
  EXPECT_TRUE(LoadSettings(&problems) == TParamRec{});
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find(path_), std::string::npos) << problems[0];
}

// The boolean is stored as the integer 1, and the quotes and the backslash in connection_name must
// be escaped by the store and restored by the loader. This load names the path itself and passes
// no list for problems.
TEST_F(LoadSettingsTest, ReadsWhatTheStoreWrote) {
  SettingsStore store;
  ASSERT_TRUE(store.OpenOrCreate(path_));
  ASSERT_TRUE(store.WriteInteger("reset_comp", 1));
  ASSERT_TRUE(store.WriteInteger("check_addr_count", 1));
  ASSERT_TRUE(store.WriteText("check_addr_0", "ICMP - 127.0.0.1"));
  ASSERT_TRUE(store.WriteText("connection_name", "dial \"up\" \\ line"));
  const TParamRec s = LoadSettings(path_, nullptr);
  EXPECT_TRUE(s.reset_comp);
  EXPECT_EQ(s.check_addr_count, 1);
  EXPECT_EQ(s.check_addr[0], "ICMP - 127.0.0.1");
  EXPECT_EQ(s.connection_name, "dial \"up\" \\ line");
}

// The caller names a field, and the stored name comes from that field's row. The first write
// creates the file; the second must keep what the first one stored, and nothing else may appear in
// it.
TEST_F(LoadSettingsTest, WriteSettingStoresUnderTheRowsName) {
  std::string error;
  ASSERT_TRUE(WriteSetting(path_, &TParamRec::life_beakon_period_ms, 20000, &error)) << error;
  ASSERT_TRUE(WriteSetting(path_, &TParamRec::vyr_com_port, "ttyUSB1", &error)) << error;
  SettingsStore store;
  ASSERT_TRUE(store.Open(path_));
  EXPECT_EQ(store.ValueNames(),
            (std::vector<std::string>{"life_beakon_period_ms", "vyr_com_port"}));
  const TParamRec s = LoadSettings(path_, nullptr);
  EXPECT_EQ(s.life_beakon_period_ms, 20000);
  EXPECT_EQ(s.vyr_com_port, "ttyUSB1");

  fs::remove(path_);
  fs::create_directory(path_);  // cannot be written as a file
  // Emptied so that the path found below can only come from the failing call.
  error.clear();
  EXPECT_FALSE(WriteSetting(path_, &TParamRec::vyr_com_port, "ttyUSB2", &error));
  EXPECT_NE(error.find(path_), std::string::npos) << error;
}

// A numbered name is known only in its plain decimal form from 0 to 63: no leading zero, sign or
// trailing character, and not the bare prefix.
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
  for (const auto& c : cases) EXPECT_EQ(IsKnownSettingName(c.name), c.known) << c.name;
}

// The service's defaults, as the record holds them when nothing is stored.
TEST(SettingTableTest, DefaultsAreTheServicesAndNamesAreUnique) {
  // Apart from two named constants, the values are written out here, so a default changed
  // elsewhere by accident fails the test.
  const TParamRec d;
  EXPECT_FALSE(d.connection_need_dial);
  EXPECT_EQ(d.connection_name, "");
  EXPECT_EQ(d.wait_time_after_start_s, 600);
  EXPECT_EQ(d.check_ok_period_s, 180);
  EXPECT_EQ(d.check_wait_resp_s, 20);
  EXPECT_EQ(d.check_fail_period_s, 60);
  EXPECT_EQ(d.check_fail_loop_count, 10);
  EXPECT_FALSE(d.reset_modem);
  EXPECT_FALSE(d.reset_comp);
  EXPECT_EQ(d.check_fail_loop_count_before_reset_comp, 2);
  EXPECT_EQ(d.log_file_path, "/var/log/vyr_log.txt");
  EXPECT_EQ(d.log_file_max_size, 1024);
  EXPECT_EQ(d.vyr_com_port, "COM3");
  EXPECT_EQ(d.program_ctrl_process_name, "");
  EXPECT_EQ(d.program_ctrl_command_line, "");
  EXPECT_EQ(d.program_ctrl_token_process, kDefaultTokenProcesses);
  EXPECT_EQ(d.program_ctrl_check_period_s, 60);
  EXPECT_EQ(d.check_addr_count, 1);
  EXPECT_EQ(d.check_addr[0], kDefaultCheckAddress);
  for (int i = 1; i < kMaxCheckAddresses; ++i) EXPECT_EQ(d.check_addr[i], "");
  EXPECT_EQ(d.life_beakon_period_ms, 60000);
  EXPECT_FALSE(d.system_load_log_enable);
  EXPECT_EQ(d.system_load_log_period_s, 300);
  EXPECT_EQ(d.reset_comp_max_count_per_day, 0);
  EXPECT_EQ(d.status_textfile_dir, "");

  EXPECT_EQ(SettingOf(&TParamRec::life_beakon_period_ms).name, "life_beakon_period_ms");
  EXPECT_EQ(FindSetting("check_addr_"), nullptr);
  // The same object, not merely an equal one: EveryRowReachesItsField recognizes the row by its
  // address.
  EXPECT_EQ(&SettingOf(&TParamRec::check_addr_count), &kCheckAddrCountRow);
  // Compares each pair of rows once. Two rows with one name could not be told apart in the file,
  // and two with one field would overwrite each other.
  for (size_t i = 0; i < kSettingTable.size(); ++i) {
    for (size_t j = i + 1; j < kSettingTable.size(); ++j) {
      EXPECT_NE(kSettingTable[i].name, kSettingTable[j].name);
      EXPECT_NE(kSettingTable[i].field, kSettingTable[j].field);
    }
  }
}

// The checks differ by row. The start wait raises anything below 1 to 1, check_ok_period_s
// replaces 0 but lets -5 through, and a count outside its range becomes 0 rather than the nearest
// bound: 65 gives 0, not 64. check_fail_period_s keeps its 0.
TEST(SettingTableTest, Checks) {
  const struct {
    const SettingRow& row;
    int32_t stored, used;
  } cases[] = {
      {SettingOf(&TParamRec::wait_time_after_start_s), 0, 1},
      {SettingOf(&TParamRec::wait_time_after_start_s), -5, 1},
      {SettingOf(&TParamRec::wait_time_after_start_s), 7, 7},
      {SettingOf(&TParamRec::check_ok_period_s), 0, 1},
      {SettingOf(&TParamRec::check_ok_period_s), -5, -5},
      {kCheckAddrCountRow, 65, 0},
      {kCheckAddrCountRow, 64, 64},
      {kCheckAddrCountRow, -1, 0},
      {SettingOf(&TParamRec::check_fail_period_s), 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ApplyCheck(c.row, c.stored), c.used) << c.row.name;
}

// The README's settings table lists every row with its kind and default.
TEST(SettingTableTest, ReadmeListsEveryRow) {
  std::ifstream readme(std::string(VYR_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme.good());
  std::map<std::string, std::vector<std::string>> listed;
  std::string line;
  // Only the settings section's table: other sections have tables of their own.
  bool in_settings = false;
  while (std::getline(readme, line)) {
    // Each second-level heading switches the flag, so the section ends at the next one; a "### "
    // heading does not match and leaves it alone.
    if (line.starts_with("## ")) in_settings = line == "## Settings";
    // Table rows that start with a name in backticks; the header and the separator line are
    // skipped by this.
    if (!in_settings || !line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    // Without the leading bar the first cell is the name; left in place, it would yield an empty
    // cell and shift the others.
    std::stringstream split(line.substr(1));
    std::string cell;
    while (std::getline(split, cell, '|')) {
      const size_t from = cell.find_first_not_of(' ');
      const size_t to = cell.find_last_not_of(' ');
      // A blank cell has no first character to cut from, and substr would throw on npos.
      cells.push_back(from == std::string::npos ? "" : cell.substr(from, to - from + 1));
    }
    if (cells.size() >= 3) listed[cells[0]] = cells;
  }
  for (const SettingRow& row : kSettingTable) {
    SCOPED_TRACE(std::string(row.name));
    const std::string key = row.type == SettingType::kTextList ? "`" + std::string(row.name) + "N`"
                                                               : "`" + std::string(row.name) + "`";
    ASSERT_TRUE(listed.count(key)) << key << " is not in the README's settings table";
    const std::vector<std::string>& cells = listed[key];
    // Indexed by the enumerator's value, so the order must follow that of SettingType.
    const char* kinds[] = {"integer", "boolean", "text", "texts"};
    EXPECT_EQ(cells[1], kinds[static_cast<int>(row.type)]);
    std::string def;
    switch (row.type) {
      case SettingType::kInteger:
        def = std::to_string(row.default_integer);
        break;
      case SettingType::kBoolean:
        def = row.default_integer != 0 ? "true" : "false";
        break;
      default:
        // Text defaults stand in backticks and quotes, such as `"COM3"` for vyr_com_port; an empty
        // one is the bare word empty.
        def = DefaultText(row).empty() ? "empty" : "`\"" + DefaultText(row) + "\"`";
    }
    EXPECT_EQ(cells[2], def);
    // Rows found are taken out, so what remains at the end is in the README but not in the table.
    // `cells` refers into the map and must not be used after this.
    listed.erase(key);
  }
  // The message is built only when the check fails, so begin() is not dereferenced on an empty
  // map.
  EXPECT_TRUE(listed.empty()) << "the README lists " << listed.begin()->first
                              << ", which is no setting";
}

}  // namespace
}  // namespace vyr
