// The dial-up decision where only Linux gets there: nmcli takes the
// profile's id as one argument whatever it holds, so a name with a double
// quote is dialled as it is, without a line.
#include "service/monitoring/dial.h"

#include <gtest/gtest.h>

#include "tests/support/dial_up_stand_in.h"

namespace vyr {
namespace {

using Lines = std::vector<std::string>;

TEST(DialLinuxTest, ANameWithADoubleQuoteIsDialled) {
  test::DialUpStandIn stand_in;
  Lines lines;
  const LogSink log = [&lines](const std::string& line) { lines.push_back(line); };
  // Without an answer of the network manager (no bus) the entry is dialled.
  TParamRec settings;
  settings.connection_name = "My \"ISP\" line";
  EXPECT_TRUE(DialConnection(settings, log));
  EXPECT_EQ(stand_in.AwaitCalls(1), (Lines{"My \"ISP\" line"}));
  EXPECT_EQ(lines, Lines{});
}

}  // namespace
}  // namespace vyr
