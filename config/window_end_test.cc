// The real program as a process, on an X server of the test's own (Xvfb) and
// a private system bus with a fake systemd, started without a session bus as
// pkexec starts it: however it is told to go, it starts the daemon it
// stopped again, and no process it made outlives it.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QStandardPaths>
#include <cctype>
#include <fstream>
#include <set>

#include "gtest/gtest.h"
#include "platform/service_control.h"
#include "tests/support/test_bus.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

using test::milliseconds;

const QString kUnit = QStringLiteral("vyr_lumo_service.service");
const std::string kProgram = VYR_BIN_DIR "/vyr_lumo_config";

// The processes whose parent is this test. The test is a subreaper, so a
// process that a child of it left running on its own comes here too.
std::set<pid_t> Children() {
  std::set<pid_t> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* e = readdir(proc)) {
    if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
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
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmd((std::istreambuf_iterator<char>(in)), {});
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

class WindowEndTest : public ::testing::TestWithParam<End> {};

TEST_P(WindowEndTest, DaemonStartedAgainAndNothingLeftBehind) {
  const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
  if (xvfb.isEmpty()) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
  test::TestBus bus;
  QString why;
  if (!bus.Start(&why)) GTEST_SKIP() << why.toStdString();
  if (!bus.StartFakeSystemd(kUnit, QStringLiteral("active"), &why)) {
    GTEST_SKIP() << why.toStdString();
  }
  ServiceControl control(kDaemonServiceName, bus.address().toStdString());

  test::Child x;
  ASSERT_TRUE(x.Start(
      {xvfb.toStdString(), "-displayfd", "1", "-screen", "0", "800x600x24", "-nolisten", "tcp"}));
  auto number = [](const std::string& line) {
    return !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
  };
  const int line = x.WaitForLineWhere(number, milliseconds(20000));
  ASSERT_GE(line, 0) << "Xvfb gave no display";
  const std::string display = ":" + x.Lines()[static_cast<size_t>(line)];

  test::TempDir dir;
  test::ScopedEnv no_session_bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  const std::set<pid_t> before = Children();
  test::Child window;
  ASSERT_TRUE(window.Start({kProgram}, {{"DISPLAY", display},
                                        {"QT_QPA_PLATFORM", "xcb"},
                                        {"DBUS_SYSTEM_BUS_ADDRESS", bus.address().toStdString()},
                                        {"VYR_LUMO_SETTINGS", dir / "settings.toml"},
                                        {"VYR_LUMO_PORTS", dir / "ports"},
                                        {"XDG_RUNTIME_DIR", dir.path()},
                                        {"VYR_LUMO_RUNTIME_DIR", dir.path()}}));
  auto output = [&] {
    std::string text;
    for (const std::string& l : window.Lines()) text += l + "\n";
    return text;
  };
  // Shown, the window stops the daemon.
  ASSERT_TRUE(test::WaitUntil([&] { return control.QueryState() == ServiceState::kStopped; },
                              milliseconds(30000)))
      << output();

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
      x.Signal(SIGKILL);
      break;
  }
  const int status = window.Wait(milliseconds(60000));
  ASSERT_NE(status, -1) << "the window did not end\n" << output();
  EXPECT_LT(status, 128) << "a signal ended the window\n" << output();
  EXPECT_EQ(control.QueryState(), ServiceState::kRunning) << "no StartUnit came\n" << output();

  std::set<pid_t> left;
  for (pid_t pid : Children()) {
    if (!before.contains(pid) && pid != x.pid()) left.insert(pid);
  }
  for (pid_t pid : left) {
    ADD_FAILURE() << "outlived the window: " << pid << " " << CommandOf(pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, WindowEndTest,
                         ::testing::Values(End::kSigterm, End::kSighup, End::kSigint,
                                           End::kDisplayLost),
                         NameOf);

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
