// Port auto-search over a port folder of simulated boards and silent ptys.
#include "board_tools/port_search.h"

#include <mutex>

#include "device_link/port_list.h"
#include "platform/tick.h"
#include "tests/support/linux/board_ports.h"

namespace vyr::config {
namespace {

using test::milliseconds;

/// Records the search's reports as lines.
class RecordingSink : public PortSearchSink {
 public:
  // The reports arrive on the search thread while a test may be polling, so they all go through
  // Add and its lock.
  void SearchStarted() override { Add("started"); }
  void TryingPort(const std::string& port) override { Add("try " + port); }
  void PortPassed(const std::string& port, PortOpenError why) override {
    Add("passed " + port + " " + PortOpenErrorText(why));
  }
  void DeviceFound(const std::string& port, const std::string& reply) override {
    Add("found " + port + " " + reply);
  }
  void NothingFound() override { Add("nothing"); }

  // Returns a copy taken under the lock, so a test can go through the lines while the search is
  // still adding more.
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void Add(const std::string& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

class PortSearchTest : public test::BoardPortsTest {
 protected:
  /// Runs a whole search over the listed ports.
  std::vector<std::string> Search() {
    // The sink is a fixture member and outlives this local search, which keeps a reference to it.
    TPortSearchThread search(Listed(), sink_);
    EXPECT_TRUE(search.Start());
    EXPECT_TRUE(search.WaitFor(20000));
    return sink_.Events();
  }

  /// The folder's ports only: the machine's own serial ports stay out.
  std::vector<std::string> Listed() { return ListPortsIn(ports_, dir_ / "no_tty_class"); }

  RecordingSink sink_;
};

using Events = std::vector<std::string>;

// The list is walked from its end. COM4 opens but stays silent, so it is passed with "no error";
// COM3 answers and ends the loop.
TEST_F(PortSearchTest, BoardOnCom3IsFoundAfterCom4AndEveryPortIsClosedAfter) {
  AddSilentPort("COM1");
  AddSilentPort("COM2");
  StartBoard("COM3");
  AddSilentPort("COM4");
  EXPECT_EQ(Search(), (Events{"started", "try COM4", "passed COM4 no error", "try COM3",
                              "found COM3 VYR Lumo v2.3.1"}));
  for (const char* port : {"COM3", "COM4"}) EXPECT_TRUE(PortFree(port)) << port;
}

TEST_F(PortSearchTest, BoardOnCom1IsNotFound) {
  StartBoard("COM1");
  AddSilentPort("COM2");
  EXPECT_EQ(Search(), (Events{"started", "nothing"}));
  // No received line in the board's log shows that a skipped port is not even written to.
  EXPECT_EQ(BoardCount("COM1", "rx "), 0);
}

// The version text holds a space, so a reply cut at the first blank would fail here.
TEST_F(PortSearchTest, KestrovaBoardIsFoundAndTheWholeReplyShown) {
  StartBoard("ttyUSB0", {"--model", "kestrova", "--version-text", "v1.0.0 beta"});
  EXPECT_EQ(Search(), (Events{"started", "try ttyUSB0", "found ttyUSB0 VYR Kestrova v1.0.0 beta"}));
  EXPECT_TRUE(PortFree("ttyUSB0"));
}

TEST_F(PortSearchTest, HeldPortIsPassedOverAsBusy) {
  StartBoard("COM3");
  AddSilentPort("COM4");
  // Keeps COM3 open for the whole search, so the search's own open fails and the reason is
  // reported in place of a silent pass.
  TComPort holder;
  ASSERT_TRUE(holder.Open(9600, "COM3"));
  EXPECT_EQ(Search(), (Events{"started", "try COM4", "passed COM4 no error", "try COM3",
                              "passed COM3 busy", "nothing"}));
}

TEST_F(PortSearchTest, StoppedSearchReportsNoResultAndClosesItsPort) {
  // Tried in the order COM6, COM5, COM4, COM3. Stopping at COM5 leaves COM4 between the stop and
  // the COM3 line that must not appear.
  for (const char* port : {"COM3", "COM4", "COM5", "COM6"}) AddSilentPort(port);
  TPortSearchThread search(Listed(), sink_);
  ASSERT_TRUE(search.Start());
  // Waiting for this line makes sure the stop lands in a running search, not before its first
  // port.
  ASSERT_TRUE(test::WaitUntil([&] { return test::FindLine(sink_.Events(), "try COM5") >= 0; },
                              milliseconds(5000)));
  const uint64_t start = MonotonicMs();
  search.Terminate();
  ASSERT_TRUE(search.WaitFor(5000));
  // The stop has to cut the reply wait short instead of letting the remaining ports run their
  // course.
  EXPECT_LT(MonotonicMs() - start, 1000u);
  const Events events = sink_.Events();
  EXPECT_EQ(test::FindLine(events, "nothing"), -1);
  EXPECT_EQ(test::FindLine(events, "try COM3"), -1);
  EXPECT_TRUE(PortFree("COM5"));
}

TEST(PortSearchSkips, MotherboardPortsOnly) {
  for (const char* name : {"COM1", "COM2", "ttyS0", "ttyS1"}) EXPECT_TRUE(SearchSkips(name));
  // The names are compared whole and with case: "com1", "COM10" and "COM1 " with its trailing
  // space are all searched.
  for (const char* name : {"COM3", "com1", "COM10", "ttyS2", "ttyUSB0", "COM1 "})
    EXPECT_FALSE(SearchSkips(name));
}

}  // namespace
}  // namespace vyr::config
