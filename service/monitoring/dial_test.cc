#include "service/monitoring/dial.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "service/monitoring/process_test_util.h"

namespace vyr {
namespace {

using testing::ScopedPath;
using testing::TempDir;
using testing::WaitUntil;
using Words = std::vector<std::string>;

Words SplitAtNul(const std::string& data) {
  Words words;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    words.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

// A fake connection tool that records its arguments, each ended by a NUL.
TEST(DialConnectionTest, PassesTheNameAsOneArgument) {
  TempDir dir;
  const std::string out = dir / "args";
  testing::WriteFile(dir / "bin/nmcli",
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + out +
                         ".tmp\n/bin/mv " + out + ".tmp " + out + "\n",
                     0755);
  ScopedPath path(dir / "bin" + ":/usr/bin:/bin");

  const std::string names[] = {
      "Provider",
      "My ISP \"fast\" line",
      "a' \"b\"; $HOME `id` \\ *\nsecond line",
      "--ask",
  };
  for (const std::string& name : names) {
    std::filesystem::remove(out);
    TParamRec settings;
    settings.connection_name = name;
    ASSERT_TRUE(DialConnection(settings)) << name;
    ASSERT_TRUE(WaitUntil([&] { return testing::ReadFile(out).has_value(); })) << name;
    EXPECT_EQ(SplitAtNul(*testing::ReadFile(out)), (Words{"connection", "up", "id", name}));
  }
}

TEST(DialConnectionTest, FalseWhenTheToolCannotBeStarted) {
  TempDir dir;
  testing::WriteFile(dir / "empty/.keep", "");
  testing::WriteFile(dir / "noexec/nmcli", "#!/bin/sh\n", 0644);
  {
    ScopedPath path(dir / "empty");
    EXPECT_FALSE(DialConnection("Provider"));
  }
  {
    ScopedPath path(dir / "noexec");
    EXPECT_FALSE(DialConnection("Provider"));
  }
}

}  // namespace
}  // namespace vyr
