/*
 * Runs the generated text through the settings parser as it is, then uncomments its value lines
 * and gives the result to both the loader and the parser.
 */
#include "packaging/settings_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/settings_lines.h"
#include "settings/settings.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

// As installed, the file sets nothing; with every '#' before a value taken
// away it sets every value to the daemon's default, with nothing to report.
TEST(DefaultSettingsFileTest, ListsEveryValueAtItsDefault) {
  const std::string text = DefaultSettingsFileText();
  const ParsedSettings as_installed = ParseSettingsText(text, "settings.toml");
  EXPECT_TRUE(as_installed.entries.empty());
  EXPECT_TRUE(as_installed.problems.empty());

  std::string uncommented;
  size_t values = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // In "# abc = 1" the " = " is at 5, so substr(2, 3) gives "abc"; the name check keeps prose
    // that holds " = " commented out.
    if (line.rfind("# ", 0) == 0 && line.find(" = ") != std::string::npos &&
        IsBareSettingName(line.substr(2, line.find(" = ") - 2))) {
      line = line.substr(2);
      ++values;
    }
    uncommented += line + "\n";
  }
  EXPECT_EQ(values, kSettingTable.size());
  test::TempDir dir;
  const std::string path = dir / "settings.toml";
  test::WriteFile(path, uncommented);
  std::vector<std::string> problems;
  EXPECT_EQ(LoadSettings(path, &problems), TParamRec());
  // The message is evaluated only on failure, so front() is not called on an empty vector.
  EXPECT_TRUE(problems.empty()) << problems.front();
  // Lines that were ignored would also leave the defaults; the entry count shows that each was
  // read.
  const ParsedSettings parsed = ParseSettingsText(uncommented, path);
  EXPECT_EQ(parsed.entries.size(), kSettingTable.size());
  for (const SettingRow& row : kSettingTable) {
    EXPECT_FALSE(row.what.empty()) << row.name << " says nothing of what it does";
    EXPECT_EQ(row.what.find('\n'), std::string_view::npos) << row.name;
  }
}

}  // namespace
}  // namespace vyr
