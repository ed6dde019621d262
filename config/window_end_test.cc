// The real program as a process, on an X server of the test's own (Xvfb) and
// a private system bus with a fake systemd, started without a session bus as
// pkexec starts it: however it is told to go, it starts the daemon it
// stopped again, and no process it made outlives it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QStandardPaths>
#include <cctype>
#include <fstream>
#include <optional>
#include <set>

#include "gtest/gtest.h"
#include "platform/board_lock.h"
#include "platform/file.h"
#include "platform/service_control.h"
#include "tests/support/linux/dbus_test_bus.h"
#include "tests/support/linux/processes.h"

namespace vyr {
namespace {

using test::milliseconds;

const QString kUnit = QStringLiteral("vyr_lumo_service.service");
const std::string kProgram = VYR_BIN_DIR "/vyr_lumo_config";

// A file of /proc, or what of it could be read: a process that ends while
// it is read makes the read fail (ESRCH), which is no error here.
std::string ProcText(const std::string& path) {
  std::string text;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, buffer + n);
  close(fd);
  return text;
}

// The processes whose parent is this test. The test is a subreaper, so a
// process that a child of it left running on its own comes here too.
std::set<pid_t> Children() {
  std::set<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* e = readdir(proc)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    const std::string stat = ProcText(std::string("/proc/") + e->d_name + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    pid_t ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() &&
        state != 'Z') {
      children.insert(atoi(e->d_name));
    }
  }
  closedir(proc);
  return children;
}

std::string CommandOf(pid_t pid) {
  std::string cmd = ProcText("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : cmd) {
    if (c == '\0') c = ' ';
  }
  return cmd;
}

enum class End { kSigterm, kSighup, kSigint, kDisplayLost };

std::string NameOf(const ::testing::TestParamInfo<End>& info) {
  switch (info.param) {
    case End::kSigterm:
      return "Sigterm";
    case End::kSighup:
      return "Sighup";
    case End::kSigint:
      return "Sigint";
    case End::kDisplayLost:
      return "DisplayLost";
  }
  return "";
}

// The X server, the bus with its fake systemd and the settings' folder of
// one test; the window is started in them.
class WindowProcessTest {
 protected:
  // Empty when all is there; else why the test is skipped.
  std::string SetUpWorld() {
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty()) return "Xvfb is not installed (Debian package xvfb)";
    QString why;
    if (!bus_.Start(&why) || !bus_.StartFakeSystemd(kUnit, QStringLiteral("active"), &why)) {
      return why.toStdString();
    }
    control_.emplace(kDaemonServiceName, bus_.address().toStdString());
    if (!x_.Start({xvfb.toStdString(), "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten",
                   "tcp"})) {
      return "Xvfb does not start";
    }
    auto number = [](const std::string& line) {
      return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
    };
    const int line = x_.WaitForLineWhere(number, milliseconds(20000));
    if (line < 0) return "Xvfb gave no display";
    display_ = ":" + x_.Lines()[static_cast<size_t>(line)];
    return {};
  }

  bool StartWindow(test::Child& window) {
    return window.Start({kProgram}, {{"DISPLAY", display_},
                                     {"QT_QPA_PLATFORM", "xcb"},
                                     {"DBUS_SYSTEM_BUS_ADDRESS", bus_.address().toStdString()},
                                     {"VYR_LUMO_SETTINGS", dir_ / "settings.toml"},
                                     {"VYR_LUMO_PORTS", dir_ / "ports"},
                                     {"XDG_RUNTIME_DIR", dir_.path()},
                                     {"VYR_LUMO_RUNTIME_DIR", dir_.path()}});
  }

  ServiceState State() { return control_->QueryState(); }

  test::TestBus bus_;
  std::optional<ServiceControl> control_;
  test::Child x_;
  std::string display_;
  test::TempDir dir_;
  test::ScopedEnv no_session_bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
};

std::string OutputOf(test::Child& child) {
  std::string text;
  for (const std::string& l : child.Lines()) text += l + "\n";
  return text;
}

class WindowEndTest : public ::testing::TestWithParam<End>, protected WindowProcessTest {};

TEST_P(WindowEndTest, DaemonStartedAgainAndNothingLeftBehind) {
  if (const std::string why = SetUpWorld(); !why.empty()) GTEST_SKIP() << why;
  const std::set<pid_t> before = Children();
  test::Child window;
  ASSERT_TRUE(StartWindow(window));
  // Shown, the window stops the daemon.
  ASSERT_TRUE(
      test::WaitUntil([&] { return State() == ServiceState::kStopped; }, milliseconds(30000)))
      << OutputOf(window);

  switch (GetParam()) {
    case End::kSigterm:
      window.Signal(SIGTERM);
      break;
    case End::kSighup:
      window.Signal(SIGHUP);
      break;
    case End::kSigint:
      window.Signal(SIGINT);
      break;
    case End::kDisplayLost:
      x_.Signal(SIGKILL);
      break;
  }
  const int status = window.Wait(milliseconds(60000));
  ASSERT_NE(status, -1) << "the window did not end\n" << OutputOf(window);
  EXPECT_LT(status, 128) << "a signal ended the window\n" << OutputOf(window);
  EXPECT_EQ(State(), ServiceState::kRunning) << "no StartUnit came\n" << OutputOf(window);

  auto left = [&] {
    std::set<pid_t> pids;
    for (pid_t pid : Children()) {
      if (!before.contains(pid) && pid != x_.pid()) pids.insert(pid);
    }
    return pids;
  };
  // The guardian goes as soon as it has seen the window end in order.
  EXPECT_TRUE(test::WaitUntil([&] {
    for (pid_t pid : left())
      if (CommandOf(pid).find("vyr_lumo_guard") != std::string::npos) return false;
    return true;
  }));
  // A process still on its way out (its command line already gone) is not
  // one that outlived the window: give each its end first.
  test::WaitUntil([&] { return left().empty(); }, milliseconds(5000));
  for (pid_t pid : left()) {
    ADD_FAILURE() << "outlived the window: " << pid << " " << CommandOf(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, WindowEndTest,
                         ::testing::Values(End::kSigterm, End::kSighup, End::kSigint,
                                           End::kDisplayLost),
                         NameOf);

class WindowLeaseTest : public ::testing::Test, protected WindowProcessTest {};

// A window opened while a tool holds the board waits for it, then stops the
// daemon that the tool started again; killed, before or after its stop took
// effect, its guardian starts the daemon again within the bound.
TEST_F(WindowLeaseTest, WaitsForAToolAndAKillLeavesTheDaemonRunning) {
  if (const std::string why = SetUpWorld(); !why.empty()) GTEST_SKIP() << why;
  for (const char* stop_leaves : {"inactive", "deactivating"}) {
    SCOPED_TRACE(stop_leaves);
    ASSERT_EQ(
        bus_.HangUnitMethod(QStringLiteral("StopUnit"), kUnit, QString::fromLatin1(stop_leaves))
            .toStdString(),
        "");
    // The tool: the board's lock held, the daemon stopped.
    BoardLock tool(dir_ / "vyr_lumo_service.board.lock");
    ASSERT_EQ(tool.TryLock({static_cast<ProcessId>(::getpid()), 1, "vyr_lumoctl set"}, nullptr),
              BoardLock::Take::kTaken);
    ASSERT_EQ(bus_.SetUnitState(kUnit, QStringLiteral("inactive")), QString());
    test::Child window;
    ASSERT_TRUE(StartWindow(window));
    // The window waits, and says so in a message box of its own title.
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          test::Child tree;
          if (!tree.Start({"/usr/bin/xwininfo", "-root", "-tree"}, {{"DISPLAY", display_}}))
            return false;
          tree.Wait(milliseconds(5000));
          return OutputOf(tree).find("\"Конфигурация сторожевого таймера\": (") !=
                 std::string::npos;
        },
        milliseconds(30000)))
        << OutputOf(window);
    EXPECT_EQ(State(), ServiceState::kStopped) << "stopped by the tool, left to it";
    // The tool starts the daemon again and lets go: the window stops it.
    ASSERT_EQ(bus_.SetUnitState(kUnit, QStringLiteral("active")), QString());
    tool.Unlock();
    const ServiceState paused =
        std::string(stop_leaves) == "inactive" ? ServiceState::kStopped : ServiceState::kPending;
    ASSERT_TRUE(test::WaitUntil([&] { return State() == paused; }, milliseconds(30000)))
        << OutputOf(window);
    window.Signal(SIGKILL);
    EXPECT_EQ(window.Wait(milliseconds(5000)), 128 + SIGKILL);
    EXPECT_TRUE(
        test::WaitUntil([&] { return State() == ServiceState::kRunning; }, milliseconds(10000)));
    EXPECT_TRUE(test::WaitUntil([&] { return !FileExists(dir_ / "vyr_lumo_service.stopped"); }));
  }
}

}  // namespace
}  // namespace vyr

int main(int argc, char** argv) {
  // Whatever a child of the test leaves running on its own is adopted here,
  // where the test can see it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
