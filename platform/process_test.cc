// The parts of starting programs that are the same on every system.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vyr {
namespace {

using Words = std::vector<std::string>;

TEST(SplitCommandLineTest, SplitsLikeAShellWithoutExpansion) {
  struct Case {
    std::string line;
    Words words;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"prog", {"prog"}},
      {"  prog   a\tb\nc  ", {"prog", "a", "b", "c"}},
      {"'a b' c", {"a b", "c"}},
      {"'a \\ \"b\"'", {"a \\ \"b\""}},
      {"\"a 'b' \\\"c\\\" \\\\ \\$d \\n\"", {"a 'b' \"c\" \\ $d \\n"}},
      {"a\\ b \\'c\\\"", {"a b", "'c\""}},
      {"x'y'\"z\"w", {"xyzw"}},
      {"'' \"\"", {"", ""}},
      {"$HOME ~ *.txt `id` $(id)", {"$HOME", "~", "*.txt", "`id`", "$(id)"}},
      {"a\\\nb", {"ab"}},
      {"/bin/sh -c 'id -u > /tmp/out'", {"/bin/sh", "-c", "id -u > /tmp/out"}},
  };
  for (const Case& c : cases) {
    // The old content shows that success replaces the vector rather than appending, which counts
    // most for the lines that yield no words.
    Words words{"stale"};
    EXPECT_TRUE(SplitCommandLine(c.line, &words)) << c.line;
    EXPECT_EQ(words, c.words) << c.line;
  }
}

TEST(SplitCommandLineTest, RejectsUnbalancedQuotesAndATrailingBackslash) {
  // In the third line the backslash escapes the second quote, so the quoted part never closes; the
  // last one has a complete quoted piece before the open one.
  for (const char* line : {"'abc", "a \"bc", "\"a\\\"", "abc\\", "'a'\"b"}) {
    Words words{"kept"};
    EXPECT_FALSE(SplitCommandLine(line, &words)) << line;
    // A failed split must leave the caller's words untouched.
    EXPECT_EQ(words, Words{"kept"}) << line;
  }
}

TEST(ExecCandidatesTest, SearchesPathOnlyForBareNames) {
  EXPECT_EQ(ExecCandidates("sh", "/bin:/usr/bin/"), (Words{"/bin/sh", "/usr/bin/sh"}));
  // Two empty entries in front and one behind are skipped, leaving /opt/x.
  EXPECT_EQ(ExecCandidates("sh", "::/opt/x:"), (Words{"/opt/x/sh"}));
  EXPECT_EQ(ExecCandidates("./tool", "/bin"), (Words{"./tool"}));
  EXPECT_EQ(ExecCandidates("/usr/bin/env", "/bin"), (Words{"/usr/bin/env"}));
  EXPECT_EQ(ExecCandidates("sh", ""), Words{});
  EXPECT_EQ(ExecCandidates("", "/bin"), Words{});
  // Null falls back to the built-in list, unlike the empty PATH above, which finds nothing.
  Words unset = ExecCandidates("sh", nullptr);
  EXPECT_NE(std::find(unset.begin(), unset.end(), "/usr/bin/sh"), unset.end());
}

TEST(CommandTextTest, WordsJoinedByOneBlank) {
  EXPECT_EQ(CommandText({"systemctl", "enable", "x.service"}), "systemctl enable x.service");
  EXPECT_EQ(CommandText({}), "");
}

}  // namespace
}  // namespace vyr
