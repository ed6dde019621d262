// Host resolution of the ICMP probe as both systems must make it, one source
// built into the tests of each: dotted forms and the local names, with no
// name server asked. The echo itself is each system's own (ping_test.cc,
// win/ping_test.cc).
#include <gtest/gtest.h>

#include "service/monitoring/ping.h"

namespace vyr {
namespace {

TEST(ResolveHostAddressTest, AcceptsDottedFormsAndLocalNamesWithoutNameServer) {
  struct Case {
    const char* host;
    bool resolved;
    const char* address;
  };
  const Case cases[] = {
      {"127.0.0.1", true, "127.0.0.1"}, {"127.1", true, "127.0.0.1"},
      {"10.1.2.3", true, "10.1.2.3"},   {"localhost", true, "127.0.0.1"},
      {"0.0.0.0", false, "0.0.0.0"},    {"", false, "0.0.0.0"},
  };
  for (const Case& c : cases) {
    Ipv4Address address{{1, 2, 3, 4}};
    EXPECT_EQ(ResolveHostAddress(c.host, &address), c.resolved) << c.host;
    EXPECT_EQ(address.Text(), c.address) << c.host;
  }
}

}  // namespace
}  // namespace vyr
