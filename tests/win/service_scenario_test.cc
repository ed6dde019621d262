// vyr_ls.exe as a Windows service in the test run's Wine prefix: installed
// and removed by its own switches, started and stopped through the service
// control manager, reading its settings from the registry and feeding the
// simulated board on a COM port (tests/win/with_sim.sh).
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/stop_record.h"
#include "platform/win/owned_handle.h"
#include "tests/support/test_support.h"

namespace {

using std::chrono::milliseconds;
using vyr::ServiceHandle;
using vyr::test::CountContaining;
using vyr::test::FindLine;
using vyr::test::NthLine;
using vyr::test::ReadLines;
using vyr::test::ReadWholeFile;
using vyr::test::WaitUntil;
using vyr::test::WindowsPath;

// The scenarios' conditions read whole files: checked at a slower pace, so
// that the checks do not crowd out the service (emulated, at times).
constexpr milliseconds kPace(50);

constexpr const char* kName = "vyr_lumo_service";
constexpr const char* kSettingsKey = "Software\\Tolvar\\VYR Lumo";
constexpr const char* kEventSourceKey =
    "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\vyr_lumo_service";
constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\vyr_lumo_service";

const std::string kProgram = WindowsPath(VYR_BIN_DIR "/vyr_ls.exe");

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// The program's exit status and what it wrote to its standard output and
// error.
struct ProgramRun {
  DWORD status = 0xffffffff;
  std::string output;
};

// `input`, when given, is the file the program reads as its standard input.
ProgramRun RunProgramAt(const std::string& program, const std::vector<std::string>& args,
                        const std::string& input = "") {
  ProgramRun run;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!::CreatePipe(&read, &write, &inherit, 0)) return run;
  ::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  HANDLE in = INVALID_HANDLE_VALUE;
  if (!input.empty())
    in = ::CreateFileA(input.c_str(), GENERIC_READ, FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0,
                       nullptr);
  si.hStdInput = in != INVALID_HANDLE_VALUE ? in : ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = write;
  si.hStdError = write;
  std::string command = "\"";
  command.append(program).append("\"");
  for (const auto& a : args) command.append(" ").append(a);
  PROCESS_INFORMATION pi{};
  const bool started = ::CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &si, &pi);
  ::CloseHandle(write);
  if (in != INVALID_HANDLE_VALUE) ::CloseHandle(in);
  if (started) {
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(read, buf, sizeof buf, &n, nullptr) && n > 0) run.output.append(buf, n);
    ::WaitForSingleObject(pi.hProcess, 60000);
    ::GetExitCodeProcess(pi.hProcess, &run.status);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  ::CloseHandle(read);
  return run;
}

ProgramRun RunProgram(const std::vector<std::string>& args) { return RunProgramAt(kProgram, args); }

SC_HANDLE OpenDaemon(DWORD access) {
  ServiceHandle manager(::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
  return ::OpenServiceA(manager.get(), kName, access);
}

DWORD State(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed))
    return 0;
  return status.dwCurrentState;
}

bool KeyExists(const char* key) {
  HKEY h = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, key, 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  ::RegCloseKey(h);
  return true;
}

std::string RegText(const char* key, const char* name) {
  char buf[1024] = {};
  DWORD size = sizeof buf;
  if (::RegGetValueA(HKEY_LOCAL_MACHINE, key, name, RRF_RT_REG_SZ, nullptr, buf, &size) !=
      ERROR_SUCCESS)
    return "(none)";
  return buf;
}

using Value = std::variant<DWORD, std::string>;

// The settings key, in the 32-bit view the service reads, holding exactly
// `values`; no key at all for nullptr.
void WriteSettings(const std::map<std::string, Value>* values) {
  HKEY tolvar = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Tolvar", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                      &tolvar) == ERROR_SUCCESS) {
    ::RegDeleteTreeA(tolvar, "VYR Lumo");
    ::RegCloseKey(tolvar);
  }
  if (values == nullptr) return;
  HKEY key = nullptr;
  ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, nullptr, 0,
                              KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const auto& [name, value] : *values) {
    if (const DWORD* number = std::get_if<DWORD>(&value)) {
      ::RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(number),
                       sizeof *number);
    } else {
      const std::string& text = std::get<std::string>(value);
      ::RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>(text.size() + 1));
    }
  }
  ::RegCloseKey(key);
}

// The simulated board: its event lines "[seconds.ms] message" and its
// control commands (with_sim.sh).
struct BoardEvent {
  double seconds;
  std::string message;
};

std::vector<BoardEvent> BoardEvents() {
  std::vector<BoardEvent> events;
  for (const std::string& line : ReadLines(Env("VYR_TEST_SIM_LOG"))) {
    double s = 0;
    char message[512] = {};
    if (std::sscanf(line.c_str(), "[%lf] %511[^\n]", &s, message) == 2)
      events.push_back({s, message});
  }
  return events;
}

std::vector<double> BoardTimes(const std::string& message) {
  std::vector<double> times;
  for (const auto& e : BoardEvents())
    if (e.message == message) times.push_back(e.seconds);
  return times;
}

void TellBoard(const std::string& command) {
  std::ofstream out(Env("VYR_TEST_SIM_CONTROL"), std::ios::app);
  out << command << "\n";
}

class DaemonService : public ::testing::Test {
 protected:
  void SetUp() override {
    Uninstall();
    char temp[MAX_PATH];
    ASSERT_GT(::GetTempPathA(MAX_PATH, temp), 0u);
    log_ = std::string(temp) + "vyr_service_scenario_" + std::to_string(::GetCurrentProcessId()) +
           ".txt";
    ::DeleteFileA(log_.c_str());
  }
  void TearDown() override {
    Uninstall();
    WriteSettings(nullptr);
    ::DeleteFileA(log_.c_str());
    ::DeleteFileA((log_ + ".1").c_str());
  }

  static void Uninstall() {
    ServiceHandle service(OpenDaemon(SERVICE_STOP | SERVICE_QUERY_STATUS));
    if (service && State(service.get()) != SERVICE_STOPPED) {
      SERVICE_STATUS status{};
      ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
      WaitUntil([&] { return State(service.get()) == SERVICE_STOPPED; }, milliseconds(30000),
                kPace);
    }
    RunProgram({"/uninstall", "/silent"});
  }

  void InstallAndStart() {
    const ProgramRun install = RunProgram({"/install", "/silent"});
    ASSERT_EQ(install.status, 0u) << install.output;
    service_ = OpenDaemon(SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    ASSERT_NE(service_, nullptr);
    ASSERT_TRUE(::StartServiceA(service_, 0, nullptr)) << ::GetLastError();
    ASSERT_TRUE(
        WaitUntil([&] { return State(service_) == SERVICE_RUNNING; }, milliseconds(30000), kPace));
  }

  void Stop() {
    SERVICE_STATUS status{};
    ASSERT_TRUE(::ControlService(service_, SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
    ASSERT_TRUE(
        WaitUntil([&] { return State(service_) == SERVICE_STOPPED; }, milliseconds(30000), kPace));
    ::CloseServiceHandle(service_);
    service_ = nullptr;
  }

  bool LogHas(const std::string& text, milliseconds timeout, int times = 1) {
    return WaitUntil([&] { return CountContaining(ReadLines(log_), text) >= times; }, timeout,
                     kPace);
  }

  std::string log_;
  SC_HANDLE service_ = nullptr;
};

// The program's own switches register the service as the system expects
// it; the refusals are those of the Linux program.
TEST_F(DaemonService, SwitchesInstallAndUninstallTheService) {
  const ProgramRun install = RunProgram({"/INSTALL"});
  ASSERT_EQ(install.status, 0u) << install.output;
  EXPECT_NE(install.output.find("Service vyr_lumo_service installed"), std::string::npos)
      << install.output;
  {
    ServiceHandle service(OpenDaemon(SERVICE_QUERY_CONFIG));
    ASSERT_TRUE(service);
    std::vector<BYTE> buf(8192);
    DWORD needed = 0;
    ASSERT_TRUE(::QueryServiceConfigA(service.get(),
                                      reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf.data()),
                                      static_cast<DWORD>(buf.size()), &needed));
    const auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buf.data());
    EXPECT_STREQ(config->lpDisplayName, "VYR Lumo Service");
    std::string quoted = "\"";
    quoted.append(kProgram).append("\"");
    EXPECT_EQ(std::string(config->lpBinaryPathName), quoted);
    EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_AUTO_START));
    EXPECT_STREQ(config->lpServiceStartName, "LocalSystem");
  }
  EXPECT_EQ(RegText(kServiceKey, "Description"), "VYR Lumo watchdog timer control service.");
  EXPECT_EQ(RegText(kEventSourceKey, "EventMessageFile"), kProgram);

  // Installed again, as an upgrade does: the registration is kept.
  const ProgramRun again = RunProgram({"-install"});
  EXPECT_EQ(again.status, 0u);
  EXPECT_NE(again.output.find("Service vyr_lumo_service updated"), std::string::npos)
      << again.output;

  // Removed while another program holds it open, it waits for that
  // program: both switches say so, with the status the setup reads.
  {
    ServiceHandle held(OpenDaemon(SERVICE_QUERY_STATUS));
    for (const char* when : {"/uninstall", "/install"}) {
      const ProgramRun marked = RunProgram({when, "/silent"});
      EXPECT_EQ(marked.status, 3u) << when;
      EXPECT_NE(marked.output.find("marked for deletion"), std::string::npos) << marked.output;
    }
  }
  EXPECT_FALSE(ServiceHandle(OpenDaemon(SERVICE_QUERY_STATUS)));
  ASSERT_EQ(RunProgram({"/install", "/silent"}).status, 0u);

  for (const auto& args : std::vector<std::vector<std::string>>{
           {"install"}, {"/silent"}, {"/bogus"}, {"/install", "/uninstall"}}) {
    SCOPED_TRACE(args[0]);
    const ProgramRun refused = RunProgram(args);
    EXPECT_EQ(refused.status, 2u);
    EXPECT_NE(refused.output.find("usage: vyr_ls"), std::string::npos) << refused.output;
  }

  const ProgramRun uninstall = RunProgram({"/Uninstall", "/SILENT"});
  EXPECT_EQ(uninstall.status, 0u) << uninstall.output;
  EXPECT_EQ(uninstall.output, "");
  EXPECT_FALSE(ServiceHandle(OpenDaemon(SERVICE_QUERY_STATUS)));
  EXPECT_FALSE(KeyExists(kEventSourceKey));
}

// Identify, timer init, life messages at the period as the board sees
// them, a board that falls silent and the reconnect, the timer stopped at
// the service's stop.
TEST_F(DaemonService, FeedsTheBoardReconnectsAndStopsItsTimerOnStop) {
  const std::string port = Env("VYR_TEST_PORT");
  if (port.empty()) GTEST_SKIP() << "no simulated board (run through tests/win/with_sim.sh)";
  constexpr DWORD kPeriodMs = 300;
  const std::map<std::string, Value> settings{{"vyr_com_port", port},
                                              {"life_beakon_period_ms", kPeriodMs},
                                              {"wait_time_after_start_s", DWORD{1}},
                                              {"check_addr_count", DWORD{0}},
                                              {"log_file_path", log_}};
  WriteSettings(&settings);
  InstallAndStart();

  ASSERT_TRUE(LogHas("VYR timer init ok", milliseconds(30000)));
  ASSERT_TRUE(WaitUntil([] { return BoardTimes("rx CMD_TIMER_RESET").size() >= 8; },
                        milliseconds(30000), kPace));
  auto log = ReadLines(log_);
  // Stamped with the short date of the service account's locale (the same
  // as the test's here).
  char date[128] = {};
  ::GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, nullptr, nullptr, date, sizeof date);
  EXPECT_TRUE(log[0].starts_with(std::string(date) + " ")) << log[0] << " / " << date;
  EXPECT_TRUE(log[0].ends_with(" - Service started")) << log[0];
  const int open = FindLine(log, "VYR COM port open ok (" + port + ")");
  ASSERT_GE(open, 0);
  EXPECT_LT(open, FindLine(log, "VYR version ok"));
  EXPECT_LT(FindLine(log, "VYR version ok"), FindLine(log, "VYR timer init ok"));

  // At the board: the first life message a period after the timer's start,
  // the others a period apart. The daemon's clock moves in steps of about
  // 16 ms under Wine.
  const auto inits = BoardTimes("rx CMD_TIMER_INIT");
  const auto resets = BoardTimes("rx CMD_TIMER_RESET");
  ASSERT_EQ(inits.size(), 1u);
  // The first counts from the board's receipt of the timer's start, which
  // the daemon sees only with the acknowledgement.
  const double first = (resets[0] - inits[0]) * 1000;
  EXPECT_GE(first, kPeriodMs - 20) << "the first life message came early";
  std::vector<double> gaps;
  for (size_t i = 1; i < resets.size(); ++i) gaps.push_back((resets[i] - resets[i - 1]) * 1000);
  double sum = 0, longest = 0, shortest = 1e9;
  for (double gap : gaps) {
    EXPECT_GE(gap, kPeriodMs - 20) << "a life message came early";
    sum += gap;
    longest = std::max(longest, gap);
    shortest = std::min(shortest, gap);
  }
  const double mean = sum / gaps.size();
  std::printf(
      "life messages at the board: period %lu ms; first %.0f ms after the timer's start; "
      "then %zu intervals, mean %.1f ms, shortest %.0f ms, longest %.0f ms\n",
      static_cast<unsigned long>(kPeriodMs), first, gaps.size(), mean, shortest, longest);
  RecordProperty("life_message_mean_interval_ms", std::to_string(mean));
  // Late ones are the machine's load; a period kept twice over is a fault.
  EXPECT_LT(mean, 2.0 * kPeriodMs);

  // A silent board costs one life message; the next pass opens the port
  // again, identifies the board and starts its timer anew.
  TellBoard("silent on");
  ASSERT_TRUE(LogHas("Life message send fail", milliseconds(15000)));
  TellBoard("silent off");
  ASSERT_TRUE(LogHas("VYR timer init ok", milliseconds(30000), 2));
  log = ReadLines(log_);
  const int fail = FindLine(log, "Life message send fail");
  EXPECT_GE(FindLine(log, "VYR COM port open ok (" + port + ")", fail), 0);
  EXPECT_GE(BoardTimes("rx CMD_IDENTIFY").size(), 2u);

  Stop();
  EXPECT_TRUE(WaitUntil([] { return !BoardTimes("rx CMD_TIMER_STOP").empty(); }, milliseconds(5000),
                        kPace));
  log = ReadLines(log_);
  ASSERT_GE(log.size(), 2u);
  EXPECT_TRUE(log[log.size() - 2].ends_with(" - VYR timer stop ok")) << log[log.size() - 2];
  EXPECT_TRUE(log.back().ends_with(" - Service stopped")) << log.back();
  // Lines end with CR LF, and none is split.
  const std::string text = ReadWholeFile(log_).value_or("");
  EXPECT_TRUE(text.ends_with(" - Service stopped\r\n"));
  EXPECT_EQ(CountContaining(log, " - "), static_cast<int>(log.size()));
}

// The board's state as it reports it, asked after the events so far.
std::string BoardStatus() {
  const size_t seen = BoardEvents().size();
  TellBoard("status");
  std::string status;
  WaitUntil(
      [&] {
        const auto events = BoardEvents();
        for (size_t i = seen; i < events.size(); ++i)
          if (events[i].message.starts_with("status ")) status = events[i].message;
        return !status.empty();
      },
      milliseconds(5000), kPace);
  return status;
}

// A board that missed a life message may still count: the stop sends the
// timer stop all the same, and says that the timer may still run when no
// acknowledgement comes.
TEST_F(DaemonService, StopWhileDisconnectedStopsTheBoardsTimer) {
  const std::string port = Env("VYR_TEST_PORT");
  if (port.empty()) GTEST_SKIP() << "no simulated board (run through tests/win/with_sim.sh)";
  const std::map<std::string, Value> settings{{"vyr_com_port", port},
                                              {"life_beakon_period_ms", DWORD{300}},
                                              {"wait_time_after_start_s", DWORD{1}},
                                              {"check_addr_count", DWORD{0}},
                                              {"log_file_path", log_}};
  WriteSettings(&settings);
  InstallAndStart();
  ASSERT_TRUE(LogHas("Life message send ok", milliseconds(30000)));
  TellBoard("silent on");
  ASSERT_TRUE(LogHas("Life message send fail", milliseconds(15000)));
  Stop();
  const std::string status = BoardStatus();
  TellBoard("silent off");
  EXPECT_NE(status.find("watchdog=stopped"), std::string::npos) << status;
  const auto log = ReadLines(log_);
  const int fail = FindLine(log, "VYR timer stop fail");
  ASSERT_GE(fail, 0);
  EXPECT_GE(FindLine(log, "The board's timer may still be running", fail), fail + 1);
  EXPECT_TRUE(log.back().ends_with(" - Service stopped")) << log.back();
}

// The adapter unplugged and plugged back under the same name leaves the
// service a handle that leads nowhere while the board is there again behind
// the name. A stop before the service has reconnected (the next life
// message is a minute away) still reaches the board, on the port opened
// again by its name.
TEST_F(DaemonService, StopAfterUnplugAndReplugStopsTheBoardsTimer) {
  const std::string port = Env("VYR_TEST_PORT");
  if (port.empty()) GTEST_SKIP() << "no simulated board (run through tests/win/with_sim.sh)";
  const std::map<std::string, Value> settings{{"vyr_com_port", port},
                                              {"wait_time_after_start_s", DWORD{1}},
                                              {"check_addr_count", DWORD{0}},
                                              {"log_file_path", log_}};
  WriteSettings(&settings);
  InstallAndStart();
  ASSERT_TRUE(LogHas("VYR timer init ok", milliseconds(30000)));
  const size_t replugs = BoardTimes("event replug").size();
  TellBoard("unplug 1000");
  ASSERT_TRUE(WaitUntil([&] { return BoardTimes("event replug").size() > replugs; },
                        milliseconds(10000), kPace));
  std::this_thread::sleep_for(milliseconds(300));  // places the stop
  Stop();
  const std::string status = BoardStatus();
  EXPECT_NE(status.find("watchdog=stopped"), std::string::npos) << status;
  const auto log = ReadLines(log_);
  EXPECT_GE(FindLine(log, "VYR timer stop ok"), 0);
  EXPECT_EQ(FindLine(log, "VYR timer stop fail"), -1);
  const auto stops = BoardTimes("rx CMD_TIMER_STOP");
  if (!stops.empty())
    std::printf("replug to the board's timer stop: %.0f ms\n",
                (stops.back() - BoardTimes("event replug").back()) * 1000);
}

// Gives the board a watchdog period of `seconds` through its port, as a
// parameter write ("VYR", 0x30 and the 7-byte record) before the service
// holds the port.
bool SetBoardPeriod(const std::string& port, uint8_t seconds) {
  const HANDLE h = ::CreateFileA(("\\\\.\\" + port).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const unsigned char frame[] = {'V', 'Y', 'R', 0x30, 0xFF, 0xFF, 0x00, seconds, 10, 5, 0};
  DWORD written = 0;
  const bool sent = ::WriteFile(h, frame, sizeof frame, &written, nullptr) && written == 11;
  const std::string stored =
      "rx CMD_WRITE_PARAMS start_delay=65535 period=" + std::to_string(seconds) +
      " pc_width=10 modem_width=5 with_pc=0";
  const bool taken =
      sent && WaitUntil([&] { return !BoardTimes(stored).empty(); }, milliseconds(5000), kPace);
  ::CloseHandle(h);
  return taken;
}

// One noisy reply to the first read of the board's period must not cost
// the correction of a life period too long for the board (the default 60 s
// against a board's 6 s), at the connect nor at a reconnect: the period is
// believed from two reads alike, and the correction is said at each.
TEST_F(DaemonService, NoisyPeriodReadKeepsTheCorrectionAtEveryConnect) {
  const std::string port = Env("VYR_TEST_PORT");
  if (port.empty()) GTEST_SKIP() << "no simulated board (run through tests/win/with_sim.sh)";
  ASSERT_TRUE(SetBoardPeriod(port, 6));
  const std::map<std::string, Value> settings{{"vyr_com_port", port},
                                              {"wait_time_after_start_s", DWORD{1}},
                                              {"check_addr_count", DWORD{0}},
                                              {"log_file_path", log_}};
  WriteSettings(&settings);
  const std::string corrected =
      "Life message period 60000 ms would not feed the board's watchdog period of 6 s three "
      "times: a life message every 2000 ms";
  // The first life message after the n-th timer start comes within half the
  // board's period.
  auto fed_after_init = [](size_t n) {
    if (!WaitUntil([&] { return BoardTimes("rx CMD_TIMER_INIT").size() >= n; }, milliseconds(30000),
                   kPace))
      return false;
    const double started = BoardTimes("rx CMD_TIMER_INIT")[n - 1];
    double fed = -1;
    WaitUntil(
        [&] {
          for (double t : BoardTimes("rx CMD_TIMER_RESET"))
            if (t > started) fed = t;
          return fed > 0;
        },
        milliseconds(4000), kPace);
    return fed > 0 && fed - started < 3.0;
  };
  TellBoard("noisy-next 1");
  InstallAndStart();
  ASSERT_TRUE(fed_after_init(1));
  EXPECT_TRUE(LogHas(corrected, milliseconds(2000)));
  // A silent board costs a life message; the first read at the reconnect
  // is noise again.
  TellBoard("silent on");
  ASSERT_TRUE(LogHas("Life message send fail", milliseconds(15000)));
  TellBoard("noisy-next 1");
  TellBoard("silent off");
  EXPECT_TRUE(fed_after_init(2));
  EXPECT_TRUE(LogHas(corrected, milliseconds(2000), 2));
  Stop();
  const auto events = BoardEvents();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const BoardEvent& e) { return e.message.starts_with("tx noise "); }),
            2);
}

// Without the settings key the service runs on the defaults: its log at the
// default place, the wait after start of 10 minutes. A value of the wrong
// kind keeps its default and is said in the log.
TEST_F(DaemonService, MissingKeyGivesTheDefaultsAndWrongKindsAreLogged) {
  const std::string default_log = "C:\\vyr_log.txt";
  ::DeleteFileA(default_log.c_str());
  WriteSettings(nullptr);
  InstallAndStart();
  ASSERT_TRUE(WaitUntil([&] { return FindLine(ReadLines(default_log), " - Wait ") >= 0; },
                        milliseconds(30000), kPace));
  Stop();
  auto log = ReadLines(default_log);
  ASSERT_GE(log.size(), 3u);
  EXPECT_TRUE(log[0].ends_with(" - Service started")) << log[0];
  // After the lines on the reset history.
  EXPECT_TRUE(log[FindLine(log, " - Wait ")].ends_with(" - Wait 10 min after start"));
  EXPECT_TRUE(log.back().ends_with(" - Service stopped")) << log.back();
  ::DeleteFileA(default_log.c_str());
  RunProgram({"/uninstall", "/silent"});

  const std::map<std::string, Value> settings{{"life_beakon_period_ms", std::string("1000")},
                                              {"wait_time_after_start_s", DWORD{90}},
                                              {"log_file_path", log_}};
  WriteSettings(&settings);
  InstallAndStart();
  ASSERT_TRUE(LogHas("Wait ", milliseconds(30000)));
  Stop();
  log = ReadLines(log_);
  EXPECT_GE(FindLine(log, "settings: value life_beakon_period_ms has the wrong type; default kept"),
            0);
  EXPECT_GE(FindLine(log, " - Wait 1 min after start"), 0);
}

// The service on Windows escalates: checks that fail (two loopback ports
// where nothing listens) make failed cycles, and each cycle's requests reach
// the board before the next cycle. Which cycle asks for what under which
// settings is the reset policy's, tested by its table (ApplyResetPolicy in
// monitoring/monitor_thread_test.cc); this is one row of it run through the
// service: N = 1, M = 1 asks for nothing at the first failed cycle, for a
// modem reset at the second and, that one exceeding M, for a modem reset
// and then the PC reset at the third.
TEST_F(DaemonService, FailingChecksEscalateFromModemResetsToThePcReset) {
  const std::string port = Env("VYR_TEST_PORT");
  if (port.empty()) GTEST_SKIP() << "no simulated board (run through tests/win/with_sim.sh)";
  struct Row {
    DWORD n, m;
    // Per failed cycle: '.' nothing, 'm' a modem reset, 'b' a modem reset
    // and then the PC reset.
    std::string requests;
  };
  const Row row{1, 1, ".mb"};
  const std::map<std::string, Value> settings{{"vyr_com_port", port},
                                              {"life_beakon_period_ms", DWORD{300}},
                                              {"wait_time_after_start_s", DWORD{1}},
                                              {"check_ok_period_s", DWORD{1}},
                                              {"check_fail_period_s", DWORD{1}},
                                              {"check_fail_loop_count", row.n},
                                              {"check_fail_loop_count_before_reset_comp", row.m},
                                              {"reset_modem", DWORD{1}},
                                              {"reset_comp", DWORD{1}},
                                              {"check_addr_count", DWORD{2}},
                                              {"check_addr_0", std::string("HTTP - 127.0.0.1:1/")},
                                              {"check_addr_1", std::string("HTTP - 127.0.0.1:9/")},
                                              {"log_file_path", log_}};
  WriteSettings(&settings);
  InstallAndStart();
  const int cycles = static_cast<int>(row.requests.size());
  ASSERT_TRUE(
      WaitUntil([] { return !BoardTimes("rx CMD_PC_RESET").empty(); }, milliseconds(60000), kPace));
  // The cycle after the last of the row bounds the last one's requests.
  ASSERT_TRUE(LogHas("ping fail", milliseconds(15000), cycles + 1));
  Stop();

  const auto log = ReadLines(log_);
  EXPECT_EQ(FindLine(log, "ping ok"), -1);
  std::string requested;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    const int from = NthLine(log, "ping fail", cycle);
    const int to = NthLine(log, "ping fail", cycle + 1);
    ASSERT_GE(from, 0);
    ASSERT_GT(to, from);
    int modem = -1, pc = -1;
    for (int i = from + 1; i < to; ++i) {
      if (log[i].find("modem reset ok") != std::string::npos) modem = i;
      if (log[i].find("reset pc ok") != std::string::npos) pc = i;
    }
    if (modem >= 0 && pc >= 0) {
      EXPECT_LT(modem, pc) << "cycle " << cycle;
    }
    requested += modem >= 0 && pc >= 0 ? 'b' : modem >= 0 ? 'm' : pc >= 0 ? 'p' : '.';
  }
  EXPECT_EQ(requested, row.requests);
  // At the board: the modem resets of the escalation, then its PC reset.
  const auto pc_resets = BoardTimes("rx CMD_PC_RESET");
  ASSERT_FALSE(pc_resets.empty());
  const auto modem_resets = BoardTimes("rx CMD_MODEM_RESET");
  const auto before_pc = std::count_if(modem_resets.begin(), modem_resets.end(),
                                       [&](double t) { return t <= pc_resets[0]; });
  EXPECT_EQ(before_pc, std::count(row.requests.begin(), row.requests.end(), 'm') +
                           std::count(row.requests.begin(), row.requests.end(), 'b'));
}

// The service's folder of kept and run-time files, as the service sees it.
std::string DataFolder() { return vyr::StateDirectory(); }

// The history written before the board gets each reset, the next run's word
// on how the last one ended, the PC reset limit counted across runs, and the
// status as vyr_lumoctl and a metrics collector see it.
TEST_F(DaemonService, ResetsAreRecordedLimitedAndShown) {
  const std::string port = Env("VYR_TEST_PORT");
  if (port.empty()) GTEST_SKIP() << "no simulated board (run through tests/win/with_sim.sh)";
  const std::string history_path = DataFolder() + "\\reset_history.txt";
  ::DeleteFileA(history_path.c_str());
  char temp[MAX_PATH];
  ASSERT_GT(::GetTempPathA(MAX_PATH, temp), 0u);
  const std::string metrics =
      std::string(temp) + "vyr_metrics_" + std::to_string(::GetCurrentProcessId());
  ::CreateDirectoryA(metrics.c_str(), nullptr);
  // N = 1, M = 0: from the second failed cycle on, each failed cycle asks
  // for a modem and a PC reset; one PC reset a day at most.
  const std::map<std::string, Value> settings{{"vyr_com_port", port},
                                              {"life_beakon_period_ms", DWORD{300}},
                                              {"wait_time_after_start_s", DWORD{1}},
                                              {"check_ok_period_s", DWORD{1}},
                                              {"check_fail_period_s", DWORD{1}},
                                              {"check_fail_loop_count", DWORD{1}},
                                              {"check_fail_loop_count_before_reset_comp", DWORD{0}},
                                              {"reset_modem", DWORD{1}},
                                              {"reset_comp", DWORD{1}},
                                              {"reset_comp_max_count_per_day", DWORD{1}},
                                              {"status_textfile_dir", metrics},
                                              {"check_addr_count", DWORD{1}},
                                              {"check_addr_0", std::string("HTTP - 127.0.0.1:1/")},
                                              {"log_file_path", log_}};
  WriteSettings(&settings);
  InstallAndStart();
  ASSERT_TRUE(
      WaitUntil([] { return !BoardTimes("rx CMD_PC_RESET").empty(); }, milliseconds(60000), kPace));
  // On the disk by the time the board has it.
  const std::string history = ReadWholeFile(history_path).value_or("");
  EXPECT_NE(history.find("\tpc_reset\tfailed=2\tmodem_resets=1\tHTTP - 127.0.0.1:1/: fail"),
            std::string::npos)
      << history;
  // The PC "dies" there: the records after the PC reset, the orderly stop's
  // included, never reach the disk.
  Stop();
  std::string kept = ReadWholeFile(history_path).value_or("");
  const size_t cut = kept.find('\n', kept.find("\tpc_reset\t"));
  ASSERT_NE(cut, std::string::npos) << kept;
  EXPECT_NE(kept.find("\tstop", cut), std::string::npos) << kept;
  kept.resize(cut + 1);
  std::ofstream(history_path, std::ios::binary | std::ios::trunc) << kept;
  service_ = OpenDaemon(SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
  ASSERT_NE(service_, nullptr);

  // The next run says why the PC restarted; its escalation is a modem reset.
  const size_t modem_before = BoardTimes("rx CMD_MODEM_RESET").size();
  ASSERT_TRUE(::StartServiceA(service_, 0, nullptr)) << ::GetLastError();
  ASSERT_TRUE(
      LogHas("PC reset limit of 1 in 24 h reached: modem resets only until ", milliseconds(30000)));
  ASSERT_TRUE(WaitUntil([&] { return BoardTimes("rx CMD_MODEM_RESET").size() > modem_before; },
                        milliseconds(10000), kPace));
  const auto log = ReadLines(log_);
  const int started = FindLine(log, "Started after a PC reset requested at ");
  ASSERT_GE(started, 0);
  EXPECT_NE(log[started].find(" after 2 failed check cycles"), std::string::npos) << log[started];
  EXPECT_NE(log[started - 1].find("Service started"), std::string::npos) << log[started - 1];
  EXPECT_EQ(BoardTimes("rx CMD_PC_RESET").size(), 1u);

  const std::string lumoctl = WindowsPath(VYR_BIN_DIR "/vyr_lumoctl.exe");
  ProgramRun shown;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return (shown = RunProgramAt(lumoctl, {"status", "--json"})).status == 0;
      },
      milliseconds(10000), kPace))
      << shown.output;
  for (const char* part : {"\"running\": true", "\"connected\": true", "\"pc_resets_24h\": 1",
                           "\"pc_resets_left\": 0", "\"modem_resets_only_until\": \"20"}) {
    EXPECT_NE(shown.output.find(part), std::string::npos) << part << "\n" << shown.output;
  }
  const std::string prom = ReadWholeFile(metrics + "\\vyr_lumo.prom").value_or("");
  EXPECT_NE(prom.find("vyr_lumo_pc_resets_total 1\n"), std::string::npos) << prom;
  EXPECT_NE(prom.find("# TYPE vyr_lumo_pc_resets_total counter\n"), std::string::npos) << prom;
  // The Windows metrics are the same text as the Linux ones (one
  // rendering, run through promtool by the Linux tests); here the file is
  // the collector's: whole, its counters typed.
  EXPECT_EQ(prom.find("# HELP vyr_lumo_service_running "), 0u) << prom;
  Stop();
  EXPECT_EQ(RunProgramAt(lumoctl, {"status"}).status, 3u);
  ::DeleteFileA((metrics + "\\vyr_lumo.prom").c_str());
  ::RemoveDirectoryA(metrics.c_str());
}

// The folder of this test program, where the test child lies.
std::string ProgramFolder() {
  char path[MAX_PATH];
  const DWORD length = ::GetModuleFileNameA(nullptr, path, MAX_PATH);
  const std::string text(path, length);
  return text.substr(0, text.find_last_of("\\/"));
}

// The supervised program, a copy of the process tests' child under a name of
// this run's own, is missing at the first check and started as the console
// user; from then on every check finds it.
TEST_F(DaemonService, SupervisedProgramIsStartedOnceThenFound) {
  const std::string tag = std::to_string(::GetCurrentProcessId());
  const std::string name = "vyr_supervised_" + tag + ".exe";
  char temp[MAX_PATH];
  ASSERT_GT(::GetTempPathA(MAX_PATH, temp), 0u);
  const std::string program = std::string(temp) + name;
  const std::string record = std::string(temp) + "vyr_supervised_" + tag + ".txt";
  const std::string stop_name = "vyr-supervised-stop-" + tag;
  ASSERT_TRUE(
      ::CopyFileA((ProgramFolder() + "\\vyr_win_child.exe").c_str(), program.c_str(), FALSE));
  ::DeleteFileA(record.c_str());
  HANDLE stop = ::CreateEventA(nullptr, TRUE, FALSE, stop_name.c_str());
  ASSERT_NE(stop, nullptr);

  const std::map<std::string, Value> settings{
      {"wait_time_after_start_s", DWORD{1}},
      {"check_addr_count", DWORD{0}},
      {"program_ctrl_check_period_s", DWORD{1}},
      {"program_ctrl_process_name", name},
      {"program_ctrl_command_line", "\"" + program + "\" \"" + record + "\" " + stop_name},
      {"log_file_path", log_}};
  WriteSettings(&settings);
  InstallAndStart();
  const bool found = LogHas("check process ok", milliseconds(30000), 2);
  Stop();
  const std::string report = ReadWholeFile(record).value_or("");
  ::SetEvent(stop);
  ::CloseHandle(stop);
  ASSERT_TRUE(found);
  EXPECT_NE(report.find("pid="), std::string::npos) << report;

  const auto log = ReadLines(log_);
  const int fail = FindLine(log, "check process fail");
  const int started = FindLine(log, "start process ok");
  ASSERT_GE(fail, 0);
  EXPECT_EQ(started, fail + 1);
  EXPECT_GT(FindLine(log, "check process ok"), started);
  EXPECT_EQ(CountContaining(log, "start process ok"), 1) << "started once, then found";
  EXPECT_EQ(CountContaining(log, "check process fail"), 1);
  // The program ends on its event; its file goes once it has.
  EXPECT_TRUE(
      WaitUntil([&] { return ::DeleteFileA(program.c_str()) != 0; }, milliseconds(10000), kPace));
  ::DeleteFileA(record.c_str());
}

// The load line as the supervisor writes it from the Windows figures: the
// processor usage between two samples and the memory status.
TEST_F(DaemonService, SystemLoadLinesCarryTheWindowsFigures) {
  const std::map<std::string, Value> settings{{"wait_time_after_start_s", DWORD{1}},
                                              {"check_addr_count", DWORD{0}},
                                              {"system_load_log_enable", DWORD{1}},
                                              {"system_load_log_period_s", DWORD{1}},
                                              {"log_file_path", log_}};
  WriteSettings(&settings);
  InstallAndStart();
  ASSERT_TRUE(LogHas("System Load: ", milliseconds(30000), 2));
  Stop();
  const std::regex line(
      ".* - System Load: CPU - (-?\\d+)%; RAM in use - (\\d+)%; Total RAM - (\\d+) Kbytes; "
      "Free RAM - (\\d+) Kbytes; Total swap - (\\d+) Kbytes; Free swap - (\\d+) Kbytes;");
  // The memory figures are the system's record (its totals stay put; the
  // unit's own tests hold the rest of the line to the record).
  MEMORYSTATUSEX memory{};
  memory.dwLength = sizeof memory;
  ASSERT_TRUE(GlobalMemoryStatusEx(&memory));
  int seen = 0;
  for (const std::string& text : ReadLines(log_)) {
    if (text.find("System Load: ") == std::string::npos) continue;
    ++seen;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    const auto figure = [&m](int i) { return std::stoll(m[i].str()); };
    // The idle counters move in ticks of the system clock: a few percent either way.
    EXPECT_GE(figure(1), -5) << text;
    EXPECT_LE(figure(1), 105) << text;
    EXPECT_EQ(uint64_t(figure(3)), memory.ullTotalPhys / 1024) << text;
    EXPECT_EQ(uint64_t(figure(5)), memory.ullTotalPageFile / 1024) << text;
    EXPECT_LE(figure(6), figure(5)) << text;
  }
  EXPECT_GE(seen, 2);
}

}  // namespace
