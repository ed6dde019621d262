/*
 * Tests the port list on a scratch tree that stands in for the port folder, /sys/class/tty and
 * /dev. Alias() and Tty() fill the tree, then the tests either pass its folders to ListPortsIn or
 * point VYR_LUMO_PORTS at the alias folder. ListPorts still reads the machine's own tty class, so
 * tests that go through it cannot expect an exact list.
 */
#include "device_link/port_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/test_support.h"

namespace vyr {
namespace {

using Names = std::vector<std::string>;

class PortListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    ports_ = root_ + "/ports";
    ttys_ = root_ + "/tty";
    ASSERT_EQ(mkdir(ports_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(ttys_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ + "/dev").c_str(), 0755), 0);
  }

  // A device file stand-in and an alias to it.
  void Alias(const std::string& name, const std::string& target_name, bool create_target = true) {
    const std::string target = root_ + "/dev/" + target_name;
    // The listing follows the link and drops an alias whose target does not exist, so the file is
    // needed even though its content is never read.
    if (create_target) std::ofstream(target).put('\n');
    ASSERT_EQ(symlink(target.c_str(), (ports_ + "/" + name).c_str()), 0);
  }

  // A class/tty entry: with a device link when `hardware`, with a type file
  // when type >= 0.
  void Tty(const std::string& name, bool hardware, int type = -1) {
    const std::string dir = ttys_ + "/" + name;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    if (hardware) {
      ASSERT_EQ(mkdir((dir + "/device").c_str(), 0755), 0);
    }
    if (type >= 0) std::ofstream(dir + "/type") << type << "\n";
  }

  test::TempDir dir_;
  std::string root_, ports_, ttys_;
  // Starts with the variable unset, so a value from the caller's environment cannot leak into a
  // test.
  test::ScopedEnv port_folder_{"VYR_LUMO_PORTS", std::nullopt};
};

TEST_F(PortListTest, AliasesFirstThenKernelPortsEachInNaturalOrder) {
  Alias("COM10", "ttyUSB1");
  Alias("COM3", "ttyUSB0");
  Alias("COM4", "gone", /*create_target=*/false);  // board unplugged
  std::ofstream(ports_ + "/README").put('x');      // not an alias
  Tty("ttyS10", true, 4);
  Tty("ttyS2", true, 4);
  Tty("ttyS3", true, 0);  // placeholder port with no UART
  Tty("ttyUSB0", true);
  Tty("ttyACM0", true);
  Tty("tty1", false);  // virtual console
  Tty("ptmx", false);
  // COM4 drops out for its missing target, README for not being a symlink, ttyS3 for type 0, and
  // tty1 and ptmx for lack of a device link. ttyUSB0 stays: without a type file the device link is
  // enough.
  EXPECT_EQ(ListPortsIn(ports_, ttys_),
            (Names{"COM3", "COM10", "ttyACM0", "ttyS2", "ttyS10", "ttyUSB0"}));
}

TEST_F(PortListTest, MissingFoldersListNothing) {
  EXPECT_EQ(ListPortsIn(root_ + "/none", root_ + "/none"), Names{});
  Tty("ttyUSB0", true);
  EXPECT_EQ(ListPortsIn(root_ + "/none", ttys_), Names{"ttyUSB0"});
}

TEST_F(PortListTest, EnvironmentNamesTheFolder) {
  EXPECT_EQ(PortFolder(), "/etc/vyr_lumo/ports");
  port_folder_.Set(ports_);
  EXPECT_EQ(PortFolder(), ports_);
}

TEST_F(PortListTest, ListedNamesAreExactAndCaseSensitive) {
  Alias("COM3", "ttyUSB0");
  port_folder_.Set(ports_);
  const Names all = ListPorts();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), "COM3");
  struct Case {
    const char* name;
    bool listed;
  } cases[] = {{"COM3", true}, {"com3", false}, {"COM", false}, {"COM33", false}, {"", false}};
  for (const Case& c : cases) EXPECT_EQ(PortIsListed(c.name), c.listed) << c.name;
}

TEST_F(PortListTest, MissingPortFolderGivesNoAliases) {
  port_folder_.Set(root_ + "/none");
  for (const std::string& name : ListPorts()) EXPECT_EQ(name.rfind("COM", 0), std::string::npos);
  EXPECT_FALSE(PortIsListed("COM3"));
}

TEST_F(PortListTest, DevicePathIsAliasTargetOrDevName) {
  Alias("COM3", "ttyUSB0");
  ASSERT_EQ(symlink("../dev/ttyUSB0", (ports_ + "/COM5").c_str()), 0);
  port_folder_.Set(ports_);
  EXPECT_EQ(PortDevicePath("COM3"), root_ + "/dev/ttyUSB0");
  // A relative target is joined to the folder without being normalised, so the .. stays in the
  // path.
  EXPECT_EQ(PortDevicePath("COM5"), ports_ + "/../dev/ttyUSB0");
  EXPECT_EQ(PortDevicePath("ttyS0"), "/dev/ttyS0");
  // No alias has exactly this name, so it falls through to /dev without a check that the device
  // exists.
  EXPECT_EQ(PortDevicePath("com3"), "/dev/com3");
}

}  // namespace
}  // namespace vyr
