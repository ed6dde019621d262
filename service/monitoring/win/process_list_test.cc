/*
 * Checks the look-up of processes by name in two stages. Tables of literal cases first cover the
 * text rules: matching a name, splitting a command line and picking an interpreter's script out of
 * it, none of which needs a running process. The last test then starts a real child and finds it
 * through the system's snapshot, reads a command line back, stops the child and checks that its
 * name is gone.
 */
#include "service/monitoring/process_list.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/win/wide_text.h"
#include "service/monitoring/win/command_line.h"
#include "service/monitoring/win/test_helpers.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

using Words = std::vector<std::string>;

// Case is ignored, but a name matches only as the whole listed text or its whole last part: a
// partial path such as "Windows\notepad.exe" or a missing ".exe" does not.
TEST(ProcessNameMatchesWinTest, FileNamePartEndsAtBackslashSlashOrColon) {
  struct Case {
    const char* exe_text;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"notepad.exe", "NOTEPAD.EXE", true},
      {"C:\\Windows\\Notepad.exe", "notepad.exe", true},
      {"C:\\Windows\\notepad.exe", "c:\\WINDOWS\\notepad.EXE", true},
      {"notepad.exe", "C:\\Windows\\notepad.exe", false},  // the snapshot lists file names
      {"C:notepad.exe", "notepad.exe", true},
      {"C:/tools/job.bat", "job.bat", true},
      {"C:\\Windows\\notepad.exe", "Windows\\notepad.exe", false},
      {"notepad.exe", "notepad", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessNameMatches(c.exe_text, c.name), c.match) << c.exe_text << " / " << c.name;
  }
}

TEST(CommandLineTest, SplitsAsTheRuntimeDoes) {
  struct Case {
    const char* line;
    Words words;
  };
  // The literals are escaped for C++ as well: the sixth line is `p \\\"x`, three backslashes and a
  // quote, which gives one backslash, a literal quote and the x. The empty line still yields one
  // empty word, the program.
  const Case cases[] = {
      {"prog a b", {"prog", "a", "b"}},
      {"\"C:\\Program Files\\p.exe\" \"x y\"  z", {"C:\\Program Files\\p.exe", "x y", "z"}},
      {"C:\\dir\\\"p\".exe a", {"C:\\dir\\p.exe", "a"}},  // no escapes in the program
      {"p a\\\\b \"c\\\\\" \"d\\\"e\"", {"p", "a\\\\b", "c\\", "d\"e"}},
      {"p \"a \"\"q\"\" b\"", {"p", "a \"q\" b"}},
      {"p \\\\\\\"x", {"p", "\\\"x"}},
      {"p \"\" x", {"p", "", "x"}},
      {"p\ta\t ", {"p", "a"}},
      {"", {""}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitWindowsCommandLine(c.line), c.words) << c.line;
}

TEST(CommandLineTest, ScriptOfAnInterpretersCommandLine) {
  struct Case {
    const char* exe_text;
    const char* line;
    const char* script;
  };
  // An empty script is expected where the interpreter has no file to run (no arguments, inline
  // code, a module) and where the program is no interpreter; "cmdx.exe" shows that a name merely
  // beginning with "cmd" does not count.
  const Case cases[] = {
      {"cmd.exe", "cmd.exe /d /c \"C:\\jobs\\run me.bat\" arg", "C:\\jobs\\run me.bat"},
      {"CMD.EXE", "C:\\Windows\\system32\\cmd.exe /c job.cmd", "job.cmd"},
      {"cmd.exe", "cmd.exe", ""},
      {"wscript.exe", "wscript.exe //B //Nologo C:\\s\\watch.vbs /x", "C:\\s\\watch.vbs"},
      {"cscript.exe", "cscript //E:jscript job.js", "job.js"},
      {"powershell.exe", "powershell.exe -NoProfile -ExecutionPolicy Bypass -File C:\\s\\k.ps1 -x",
       "C:\\s\\k.ps1"},
      {"powershell.exe", "powershell -ep Bypass .\\k.ps1", ".\\k.ps1"},
      {"pwsh.exe", "pwsh -f k.ps1", "k.ps1"},
      {"powershell.exe", "powershell -Command Get-Date", ""},
      {"powershell.exe", "powershell -WindowStyle Hidden -EncodedCommand ZQBjAGgAbwA=", ""},
      {"python.exe", "python.exe -u -W ignore C:\\s\\kiosk.py --full", "C:\\s\\kiosk.py"},
      {"python3.11.exe", "python3.11 kiosk.py", "kiosk.py"},
      {"pythonw.exe", "pythonw -X utf8 kiosk.pyw", "kiosk.pyw"},
      {"python.exe", "python -m http.server", ""},
      {"python.exe", "python -c \"print(1)\" x.py", ""},
      {"notepad.exe", "notepad.exe C:\\notes.txt", ""},
      {"cmdx.exe", "cmdx.exe job.bat", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ScriptOfCommandLine(c.exe_text, c.line), c.script) << c.exe_text << ": " << c.line;
}

// A child under a name of this run's own: ctest runs other cases of this
// program beside this one, so the program's own name is not unique.
TEST(ProcessListWinTest, FindsRunningProcessesInTheSnapshot) {
  test::TempDir dir;
  const std::string name = "vyr_listed_" + std::to_string(GetCurrentProcessId()) + ".exe";
  ASSERT_TRUE(CopyFileA((wintest::ProgramFolder() + "\\vyr_win_child.exe").c_str(),
                        (dir / name).c_str(), TRUE));
  wintest::StopEvent stop("list");
  // The program is passed to CreateProcessA only within this line, so its path is quoted in case
  // the temporary folder contains blanks.
  std::string command = "\"";
  command.append(dir / name).append("\" \"").append(dir / "record").append("\" ");
  command.append(stop.name());
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &child));
  CloseHandle(child.hThread);

  // From here to `stop.Set()` the checks are EXPECT: a failed ASSERT would leave the test before
  // the child is told to stop and waited for.
  EXPECT_EQ(FindProcessId(name), child.dwProcessId);
  std::string upper = name;
  for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(IsProcessRunning(upper));
  // The snapshot gives file names only: a full path never matches.
  EXPECT_FALSE(IsProcessRunning(dir / name));
  EXPECT_FALSE(IsProcessRunning("vyr-no-such-program.exe"));
  EXPECT_EQ(FindProcessId(""), 0u);
  // Both sides go through Narrow, so the texts must be equal to the last character, quotes and
  // blanks included.
  EXPECT_EQ(ProcessCommandLine(GetCurrentProcessId()), Narrow(GetCommandLineW()));
  // No process is expected under this id, so neither open succeeds and the text stays empty.
  EXPECT_EQ(ProcessCommandLine(0xFFFFFFF0u), "");

  stop.Set();
  // The child has to be gone before the last check, or the snapshot could still list it.
  EXPECT_EQ(WaitForSingleObject(child.hProcess, 20000), WAIT_OBJECT_0);
  CloseHandle(child.hProcess);
  EXPECT_FALSE(IsProcessRunning(name));
}

}  // namespace
}  // namespace vyr
