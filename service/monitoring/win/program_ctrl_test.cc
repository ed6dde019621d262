#include "service/monitoring/program_ctrl.h"

#include <gtest/gtest.h>
#include <windows.h>
// Needs the declarations of <windows.h> before it.
#include <tlhelp32.h>

#include <algorithm>
#include <functional>

#include "service/monitoring/process_list.h"
#include "service/monitoring/program_start.h"
#include "service/monitoring/win/test_helpers.h"
#include "service/monitoring/win/user_token.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

using test::ReadWholeFile;
using test::WaitUntil;
using wintest::kChildWait;
using wintest::RecordValue;
using wintest::StopEvent;
using Lines = std::vector<std::string>;

// The test child under a name of this test run's own, so that test programs
// running side by side never see each other's children.
std::string ChildName() { return "vyr_child_" + std::to_string(GetCurrentProcessId()) + ".exe"; }

int CountProcesses(const std::string& exe_name) {
  int count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
    count += AsciiCaseEqual(entry.szExeFile, exe_name) ? 1 : 0;
  CloseHandle(snapshot);
  return count;
}

OsHandle NoConsoleUser() { return kNoOsHandle; }

// The session this test runs in: Wine has one session only, so the console's
// session is given as this one, or as another.
uint32_t OwnSession() {
  DWORD session = 0;
  EXPECT_TRUE(ProcessIdToSessionId(GetCurrentProcessId(), &session));
  return session;
}
uint32_t AnotherSession() { return OwnSession() + 1; }

class ProgramCtrlWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CopyFileA((wintest::ProgramFolder() + "\\vyr_win_child.exe").c_str(),
                          child_path_.c_str(), TRUE));
  }
  // The children end before their folder goes.
  void TearDown() override {
    stop_.Set();
    EXPECT_TRUE(WaitUntil([this] { return !IsProcessRunning(child_name_); }, kChildWait));
  }

  LogSink Log() {
    return [this](const std::string& line) { lines_.push_back(line); };
  }
  std::string ChildCommand(const std::string& record) {
    std::string command = "\"";
    command += child_path_;
    command += "\" \"";
    command += record;
    command += "\" ";
    return command + stop_.name();
  }
  // Waits for the child's report in `record` and returns it.
  std::string AwaitRecord(const std::string& record) {
    std::optional<std::string> text;
    EXPECT_TRUE(WaitUntil([&] { return (text = ReadWholeFile(record)).has_value(); }, kChildWait))
        << "no report in " << record;
    return text.value_or("");
  }

  test::TempDir dir_;
  const std::string child_name_ = ChildName();
  const std::string child_path_ = dir_ / child_name_;
  StopEvent stop_{"ctrl"};
  Lines lines_;
};

// The monitor starts the program only while no process of its name runs: once
// started, it is found, and by the id the program itself reports.
TEST_F(ProgramCtrlWinTest, StartsAsTheConsoleUserAndIsThenFound) {
  EXPECT_FALSE(IsProcessRunning(child_name_));
  // A variable of the service's own: the program gets the user's environment
  // block, made from the user's profile, not a copy of the service's.
  ASSERT_TRUE(SetEnvironmentVariableA("VYR_SERVICE_ONLY", "1"));
  ASSERT_TRUE(StartProcessAsConsoleUser(ChildCommand(dir_ / "child"), "vyr-none.exe", Log()));
  SetEnvironmentVariableA("VYR_SERVICE_ONLY", nullptr);
  const std::string record = AwaitRecord(dir_ / "child");
  EXPECT_EQ(std::to_string(FindProcessId(child_name_)), RecordValue(record, "pid"));
  std::string upper = child_name_;
  for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(IsProcessRunning(upper));
  EXPECT_EQ(CountProcesses(child_name_), 1);
  EXPECT_FALSE(RecordValue(record, "USERPROFILE").empty());
  EXPECT_EQ(RecordValue(record, "VYR_SERVICE_ONLY"), "");
  EXPECT_EQ(lines_, Lines{});
}

// Where the console session gives no token, the token of the process that
// the setting names serves, when it runs in the console's session; the names
// are tried in order.
TEST_F(ProgramCtrlWinTest, FallsBackToTheTokenOfANamedProcessInTheConsolesSession) {
  const std::string names = "vyr-none.exe,," + wintest::ProgramFileName();
  ASSERT_TRUE(StartProcessAsConsoleUser(ChildCommand(dir_ / "child"), names, Log(), NoConsoleUser,
                                        OwnSession));
  EXPECT_FALSE(RecordValue(AwaitRecord(dir_ / "child"), "pid").empty());
  EXPECT_EQ(lines_, Lines{});

  // Without a token there is no start and no line: the monitor says why.
  EXPECT_FALSE(StartProcessAsConsoleUser(ChildCommand(dir_ / "second"), "vyr-none.exe", Log(),
                                         NoConsoleUser, OwnSession));
  EXPECT_FALSE(StartProcessAsConsoleUser(ChildCommand(dir_ / "second"), "", Log(), NoConsoleUser,
                                         OwnSession));
  EXPECT_EQ(lines_, Lines{});

  // The same process, with the console in another session or in none: not
  // used, and each process passed over is said. The test programs that run
  // beside this one are passed over too.
  const std::string own = "Token process " + wintest::ProgramFileName() + " (pid " +
                          std::to_string(GetCurrentProcessId()) + ") not used: ";
  const std::string in_session = own + "it runs in session " + std::to_string(OwnSession()) +
                                 ", not in the console's session " +
                                 std::to_string(AnotherSession());
  const std::string no_console = own + "no session is attached to the console";
  struct Case {
    std::function<uint32_t()> console_session;
    std::string line;
  };
  const Case cases[] = {{AnotherSession, in_session},
                        {[] { return kNoConsoleSession; }, no_console},
                        {nullptr, no_console}};
  for (const Case& c : cases) {
    lines_.clear();
    EXPECT_FALSE(StartProcessAsConsoleUser(ChildCommand(dir_ / "other"), names, Log(),
                                           NoConsoleUser, c.console_session));
    EXPECT_NE(std::find(lines_.begin(), lines_.end(), c.line), lines_.end()) << c.line;
    for (const std::string& line : lines_) EXPECT_EQ(line.rfind("Token process ", 0), 0u) << line;
  }
  EXPECT_FALSE(ReadWholeFile(dir_ / "other").has_value());
}

// The program's path with a blank, unquoted, beside a program planted where
// the system's own reading of the line would find one first: the named
// program runs, in its own folder; without the extension that says where its
// name ends, neither runs and the line says why.
TEST_F(ProgramCtrlWinTest, AnUnquotedPathWithBlanksNeverRunsAShorterOne) {
  const std::string planted = "C:\\Program.exe";
  if (GetFileAttributesA(planted.c_str()) != INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << planted << " exists already: this test plants its own";
  const std::string folder =
      "C:\\Program Files\\vyr kiosk " + std::to_string(GetCurrentProcessId());
  const std::string kiosk = folder + "\\kiosk.exe";
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  const std::string child = wintest::ProgramFolder() + "\\vyr_win_child.exe";
  ASSERT_TRUE(CopyFileA(child.c_str(), kiosk.c_str(), TRUE));
  ASSERT_TRUE(CopyFileA(child.c_str(), planted.c_str(), TRUE));
  const std::string arguments = " \"" + (dir_ / "kiosk") + "\" " + stop_.name();

  ASSERT_TRUE(StartProcessAsConsoleUser(kiosk + arguments, "", Log()));
  // The one process that the start made is the kiosk, in its own folder.
  const std::string record = AwaitRecord(dir_ / "kiosk");
  EXPECT_EQ(RecordValue(record, "program"), kiosk);
  EXPECT_EQ(RecordValue(record, "folder"), folder);
  EXPECT_EQ(RecordValue(record, "command_line"), "\"" + kiosk + "\"" + arguments);
  EXPECT_EQ(lines_, Lines{});

  const std::string no_extension = folder + "\\kiosk";
  EXPECT_FALSE(StartProcessAsConsoleUser(no_extension + arguments, "", Log()));
  EXPECT_EQ(lines_,
            Lines{"Program command line is ambiguous, not started: \"" + planted + "\" and \"" +
                  kiosk + "\" both exist; write the program's path in double quotes"});

  stop_.Set();
  EXPECT_TRUE(WaitUntil([] { return !IsProcessRunning("kiosk.exe"); }, kChildWait));
  EXPECT_TRUE(DeleteFileA(planted.c_str()));
  EXPECT_TRUE(DeleteFileA(kiosk.c_str()));
  EXPECT_TRUE(RemoveDirectoryA(folder.c_str()));
}

TEST_F(ProgramCtrlWinTest, AFailedCreationIsLoggedWithTheSystemCode) {
  EXPECT_FALSE(StartProcessAsConsoleUser("vyr-no-such-program.exe --x", "", Log()));
  EXPECT_EQ(lines_, Lines{"CreateProcessAsUser fail, GetLastError = 2"});
}

// JScript text of `text`, quoted.
std::string ScriptString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// A script run by an interpreter is known by its own name: a batch file of
// the command interpreter and a script of the console script host, each
// starting the test child and waiting for it.
TEST_F(ProgramCtrlWinTest, AScriptIsFoundByItsNameNotTheInterpreters) {
  struct Case {
    std::string script;
    std::string text;
    std::string command_line;
  };
  const std::string child = ChildCommand(dir_ / "from-bat");
  const std::string js_child = ChildCommand(dir_ / "from-js");
  const std::string bat = "kiosk job " + std::to_string(GetCurrentProcessId()) + ".bat";
  const std::string js = "kiosk watch " + std::to_string(GetCurrentProcessId()) + ".js";
  const Case cases[] = {
      {bat, "@" + child + "\r\n", "cmd.exe /d /c \"" + (dir_ / bat) + "\""},
      {js, "new ActiveXObject(\"WScript.Shell\").Run(" + ScriptString(js_child) + ", 0, true);\r\n",
       "cscript.exe //Nologo \"" + (dir_ / js) + "\""},
  };
  const std::string records[] = {dir_ / "from-bat", dir_ / "from-js"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.script);
    test::WriteFile(dir_ / c.script, c.text);
    EXPECT_FALSE(IsProcessRunning(c.script));
    ASSERT_TRUE(StartProcessAsConsoleUser(c.command_line, "vyr-none.exe", Log()));
    const std::string interpreter = RecordValue(AwaitRecord(records[i]), "parent");
    std::string upper = c.script;
    for (char& ch : upper) ch = char(toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(std::to_string(FindProcessId(upper)), interpreter);
    EXPECT_EQ(std::to_string(FindProcessId(dir_ / c.script)), interpreter);
    EXPECT_FALSE(IsProcessRunning(c.script.substr(0, c.script.find('.'))));
  }
  EXPECT_EQ(lines_, Lines{});
}

}  // namespace
}  // namespace vyr
