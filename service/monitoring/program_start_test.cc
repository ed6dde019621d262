// The decisions behind starting the supervised program on Windows, as tables:
// which token process may serve, and which file a command line starts.
#include "service/monitoring/program_start.h"

#include <gtest/gtest.h>

#include <set>

namespace vyr {
namespace {

TEST(TokenProcessRefusalTest, OnlyAPersonsProcessInTheConsolesSession) {
  struct Case {
    uint32_t console;
    std::optional<uint32_t> session;
    const char* line;
  };
  const Case sessions[] = {
      {1, 1, ""},
      {3, 3, ""},
      {1, 2,
       "Token process explorer.exe (pid 40) not used: it runs in session 2, not in the "
       "console's session 1"},
      {1, 0,
       "Token process explorer.exe (pid 40) not used: it runs in session 0, not in the "
       "console's session 1"},
      {1, std::nullopt, "Token process explorer.exe (pid 40) not used: its session is unknown"},
      {kNoConsoleSession, 1,
       "Token process explorer.exe (pid 40) not used: no session is attached to the console"},
  };
  for (const Case& c : sessions)
    EXPECT_EQ(TokenProcessSessionRefusal("explorer.exe", 40, c.console, c.session), c.line)
        << c.console << " " << c.session.value_or(99);

  struct Account {
    const char* sid;
    bool refused;
  };
  const Account accounts[] = {
      {"S-1-5-21-3623811015-3361044348-30300820-1013", false},
      {"S-1-5-21-0-0-0-1000", false},
      {"S-1-5-180", false},
      {"S-1-5-18", true},
      {"S-1-5-19", true},
      {"S-1-5-20", true},
      {"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", true},
      {"S-1-5-90-0-1", true},
      {"S-1-5-96-0-1", true},
      {"", true},
  };
  for (const Account& a : accounts) {
    const std::string line = TokenProcessAccountRefusal("explorer.exe", 40, a.sid);
    EXPECT_EQ(!line.empty(), a.refused) << a.sid << ": " << line;
  }
  EXPECT_EQ(TokenProcessAccountRefusal("winlogon.exe", 7, "S-1-5-18"),
            "Token process winlogon.exe (pid 7) not used: it runs as the system account S-1-5-18");
}

// Files as the system finds them: blanks and dots that end a name are
// dropped before the look-up, so that "C:\x.exe " names "C:\x.exe".
std::function<bool(const std::string&)> Files(std::set<std::string> files) {
  return [files](const std::string& path) {
    std::string name = path;
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    return files.count(name) > 0;
  };
}

TEST(ResolveWindowsProgramTest, QuotedOrNotAPathWithBlanksNeverRunsAShorterOne) {
  const std::string kiosk = "C:\\Program Files\\Kiosk\\kiosk.exe";
  const std::string planted = "C:\\Program.exe";
  const std::string cmd = "C:\\W\\system32\\cmd.exe";
  struct Case {
    std::string command_line;
    std::set<std::string> files;
    std::string application;
    std::string folder;
    std::string passed;
    std::string refusal;
  };
  const std::string ambiguous = "Program command line is ambiguous, not started: \"" + planted +
                                "\" and \"" + kiosk +
                                "\" both exist; write the program's path in double quotes";
  const Case cases[] = {
      // Quoted: the quoted path, whatever else exists.
      {"\"" + kiosk + "\" --page start",
       {planted, kiosk},
       kiosk,
       "C:\\Program Files\\Kiosk",
       "\"" + kiosk + "\" --page start",
       ""},
      {"\"C:\\Program Files\\Kiosk\\kiosk\"",
       {planted, kiosk},
       kiosk,
       "C:\\Program Files\\Kiosk",
       "\"" + kiosk + "\"",
       ""},
      // Unquoted: the one reading that names a file.
      {kiosk + " --page start",
       {kiosk},
       kiosk,
       "C:\\Program Files\\Kiosk",
       "\"" + kiosk + "\" --page start",
       ""},
      {" \t" + kiosk, {kiosk}, kiosk, "C:\\Program Files\\Kiosk", "\"" + kiosk + "\"", ""},
      {"C:\\Kiosk\\kiosk.exe   --x  y",
       {"C:\\Kiosk\\kiosk.exe"},
       "C:\\Kiosk\\kiosk.exe",
       "C:\\Kiosk",
       "\"C:\\Kiosk\\kiosk.exe\"   --x  y",
       ""},
      // A name that ends in ".exe" says where the program's path ends: a
      // planted shorter path is never looked up, even with the program gone.
      {kiosk + " --page start",
       {planted, kiosk},
       kiosk,
       "C:\\Program Files\\Kiosk",
       "\"" + kiosk + "\" --page start",
       ""},
      {kiosk + " --page start", {planted}, "", "", "", ""},
      {"\"" + kiosk + "\"", {planted}, "", "", "", ""},
      // Without an extension two readings name files: neither runs.
      {"C:\\Program Files\\Kiosk\\kiosk --x", {planted, kiosk}, "", "", "", ambiguous},
      {"C:\\Program Files\\Kiosk\\kiosk", {planted, kiosk}, "", "", "", ambiguous},
      {"C:\\Kiosk\\kiosk.exe two.exe",
       {"C:\\Kiosk\\kiosk.exe", "C:\\Kiosk\\kiosk.exe two.exe"},
       "",
       "",
       "",
       "Program command line is ambiguous, not started: \"C:\\Kiosk\\kiosk.exe\" and "
       "\"C:\\Kiosk\\kiosk.exe two.exe\" both exist; write the program's path in double quotes"},
      // Bare names come from the system folder, never the current one.
      {"cmd.exe /d /c \"kiosk job.bat\"",
       {cmd, "C:\\cur\\cmd.exe"},
       cmd,
       "C:\\W\\system32",
       "\"" + cmd + "\" /d /c \"kiosk job.bat\"",
       ""},
      {"\"cmd\" /c x", {cmd}, cmd, "C:\\W\\system32", "\"" + cmd + "\" /c x", ""},
      {"vyr-no-such-program.exe --x", {cmd}, "", "", "", ""},
      // Other paths, network paths and the drive's root.
      {"\\\\server\\share\\kiosk.exe -f",
       {"\\\\server\\share\\kiosk.exe"},
       "\\\\server\\share\\kiosk.exe",
       "\\\\server\\share",
       "\"\\\\server\\share\\kiosk.exe\" -f",
       ""},
      {"C:/Kiosk/kiosk.exe",
       {"C:/Kiosk/kiosk.exe"},
       "C:/Kiosk/kiosk.exe",
       "C:/Kiosk",
       "\"C:/Kiosk/kiosk.exe\"",
       ""},
      {"C:\\kiosk.exe", {"C:\\kiosk.exe"}, "C:\\kiosk.exe", "C:\\", "\"C:\\kiosk.exe\"", ""},
      // Refused before any look-up.
      {"Kiosk\\kiosk.exe",
       {"C:\\W\\system32\\Kiosk\\kiosk.exe"},
       "",
       "",
       "",
       "Program path is not a full path, not started: Kiosk\\kiosk.exe"},
      {".\\kiosk.exe -x",
       {},
       "",
       "",
       "",
       "Program path is not a full path, not started: .\\kiosk.exe -x"},
      {"C:kiosk.exe", {}, "", "", "", "Program path is not a full path, not started: C:kiosk.exe"},
      {"\\Kiosk\\kiosk.exe",
       {},
       "",
       "",
       "",
       "Program path is not a full path, not started: \\Kiosk\\kiosk.exe"},
      {"\"C:\\Kiosk\\kiosk.exe --x",
       {"C:\\Kiosk\\kiosk.exe"},
       "",
       "",
       "",
       "Program command line has an unbalanced double quote, not started: \"C:\\Kiosk\\kiosk.exe "
       "--x"},
      {" \t ", {}, "", "", "", "Program command line is empty"},
  };
  for (const Case& c : cases) {
    const WindowsProgram program =
        ResolveWindowsProgram(c.command_line, "C:\\W\\system32", Files(c.files));
    EXPECT_EQ(program.application, c.application) << c.command_line;
    EXPECT_EQ(program.folder, c.folder) << c.command_line;
    EXPECT_EQ(program.command_line, c.passed) << c.command_line;
    EXPECT_EQ(program.refusal, c.refusal) << c.command_line;
  }
}

}  // namespace
}  // namespace vyr
