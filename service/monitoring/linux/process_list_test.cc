/*
 * Checks the process search at three levels: the name comparison alone, the readers on proc
 * folders built in a temporary directory, and real child processes seen through the system's
 * /proc. The built folders make ids, zombies and kernel threads repeatable, which live processes
 * could not. The last test uses the overloads without a root, so it also covers the default one.
 */
#include "service/monitoring/process_list.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "service/monitoring/linux/process_folders.h"
#include "tests/support/linux/processes.h"

namespace vyr {
namespace {

using test::TempDir;
using test::WaitUntil;
using test::WriteFile;
using Lines = std::vector<std::string>;

TEST(ProcessNameMatchesTest, FileNameOrWholeTextIgnoringAsciiCase) {
  struct Case {
    const char* exe_text;
    const char* name;
    bool match;
  };
  // Only the letters A to Z fold. '@' (0x40) and '`' (0x60) differ by 32 just as 'A' and 'a' do,
  // so a comparison that merely ignored that bit would wrongly take "x@" for "X`". A name with a
  // slash must equal the whole text, so "bin/firefox-esr" fails although the path ends in it.
  const Case cases[] = {
      {"/usr/bin/firefox-esr", "firefox-esr", true},
      {"/usr/bin/Firefox-ESR", "FIREFOX-esr", true},
      {"Notepad.EXE", "notepad.exe", true},
      {"/usr/bin/firefox-esr", "/USR/BIN/Firefox-esr", true},
      {"/usr/bin/firefox-esr", "/usr/local/bin/firefox-esr", false},
      {"firefox-esr", "/usr/bin/firefox-esr", false},  // only a file name is known
      {"/usr/bin/firefox-esr", "bin/firefox-esr", false},
      {"/usr/bin/firefox-esr", "firefox", false},
      {"/opt/Ärger", "Ärger", true},
      {"/opt/Ärger", "ärger", false},  // non-ASCII letters compare exactly
      {"/opt/ÄRGER", "Ärger", true},
      {"/opt/ß@[`{", "ß@[`{", true},
      {"/opt/@[`{", "`{@[", false},
      {"/opt/x@", "X`", false},  // '@' and '`' sit next to 'A'/'a' but are no letters
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ProcessNameMatches(c.exe_text, c.name), c.match) << c.exe_text << " / " << c.name;
  }
}

TEST(ProcessListTest, ReadsExecutableTextsFromAProcFolder) {
  TempDir proc;
  std::filesystem::create_directories(proc / "12");
  // The target need not exist, since only the link's text is read.
  std::filesystem::create_symlink("/usr/bin/Foo Bar (deleted)", proc / "12/exe");
  // The explicit length of 6 keeps the null in the string. This text differs from the link's so
  // that the lookup of "other" below proves the link wins.
  WriteFile(proc / "12/cmdline", std::string("other\0", 6));
  WriteFile(proc / "3/cmdline", std::string("/opt/bar/Tool\0--x\0", 18));
  WriteFile(proc / "3/comm", "Tool\n");
  // An empty command line and no exe link is how a kernel thread looks, which leaves the comm file
  // as the source.
  WriteFile(proc / "5/cmdline", "");
  WriteFile(proc / "5/comm", "kthreadd\n");
  WriteFile(proc / "100/comm", "dup\n");
  WriteFile(proc / "20/comm", "dup\n");
  WriteFile(proc / "self/comm", "only_self\n");
  WriteFile(proc / "4/comm", "ghost\n");
  // The ')' inside the name would mislead a search for the first one: it would read 'x' as the
  // state and report process 4 as running.
  WriteFile(proc / "4/stat", "4 (ghost) x) Z 1 4 4 0 -1\n");
  WriteFile(proc / "9/comm", "ghost\n");
  WriteFile(proc / "9/stat", "9 (ghost) x) S 1 9 9 0 -1\n");

  EXPECT_EQ(ProcessExeText(12, proc.path()), "/usr/bin/Foo Bar");
  EXPECT_EQ(ProcessExeText(3, proc.path()), "/opt/bar/Tool");
  EXPECT_EQ(ProcessExeText(5, proc.path()), "kthreadd");
  // No folder 77 exists, so each of the three sources fails in turn.
  EXPECT_EQ(ProcessExeText(77, proc.path()), "");

  EXPECT_EQ(FindProcessId("foo bar", proc.path()), 12u);
  EXPECT_EQ(FindProcessId("/usr/bin/foo bar", proc.path()), 12u);
  EXPECT_EQ(FindProcessId("tool", proc.path()), 3u);
  EXPECT_EQ(FindProcessId("KTHREADD", proc.path()), 5u);
  EXPECT_EQ(FindProcessId("dup", proc.path()), 20u);  // numeric order, not name order
  // The "self" folder has a matching comm file but no numeric name, so it is never listed.
  EXPECT_EQ(FindProcessId("only_self", proc.path()), 0u);
  EXPECT_EQ(FindProcessId("ghost", proc.path()), 9u);  // 4 has exited
  EXPECT_FALSE(IsProcessRunning("other", proc.path()));
  EXPECT_TRUE(IsProcessRunning("dup", proc.path()));
  // A root that cannot be opened gives an empty id list and thus "not running", not an error.
  EXPECT_FALSE(IsProcessRunning("dup", proc / "missing"));
}

// A script is known by its own name: the first argument that is no option,
// behind a shell or interpreter, or behind any program the kernel started
// for the script's "#!" line (the process then bears the script's name, cut
// to 15 bytes). Another program's file argument is no script.
TEST(ProcessListTest, ScriptsAreFoundByTheirOwnName) {
  TempDir proc;
  auto process = [&](int pid, const std::string& exe, const std::string& cmdline,
                     const std::string& comm) {
    const std::string dir = proc / std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink(exe, dir + "/exe");
    WriteFile(dir + "/cmdline", cmdline);
    WriteFile(dir + "/comm", comm + "\n");
  };
  using namespace std::string_literals;
  // The s suffix keeps the embedded nulls, where a conversion from a plain literal would stop at
  // the first. Here argv[0] says sh while the link says dash; either is an interpreter.
  process(10, "/usr/bin/dash", "/bin/sh\0/opt/kiosk-app.sh\0--full\0"s, "kiosk-app.sh");
  // The comm is "python3", not the script's name, so this case passes only if "3.11" is stripped
  // from the executable's name and "-u" is skipped.
  process(11, "/usr/bin/python3.11", "python3\0-u\0./app.py\0"s, "python3");
  process(12, "/usr/bin/vim.basic", "vim\0notes.sh\0"s, "vim");
  // With options alone there is no script, although dash is an interpreter.
  process(13, "/usr/bin/dash", "sh\0-e\0"s, "sh");
  // "mytool" is no known interpreter, so the script is recognized only by the comm, which equals
  // the first 15 bytes of its file name.
  process(14, "/opt/run/mytool", "/opt/run/mytool\0/opt/a-long-script-name.tool\0"s,
          "a-long-script-n");
  process(15, "/usr/bin/cat", "cat\0other.txt\0"s, "cat");

  const struct {
    uint32_t pid;
    const char* script;
  } scripts[] = {{10, "/opt/kiosk-app.sh"},
                 {11, "./app.py"},
                 {12, ""},
                 {13, ""},
                 {14, "/opt/a-long-script-name.tool"},
                 {15, ""}};
  for (const auto& c : scripts) EXPECT_EQ(ProcessScriptText(c.pid, proc.path()), c.script) << c.pid;

  // Process 13 runs dash too, so "dash" also checks that the lowest id wins. "kiosk-app" finds
  // nothing because the extension belongs to the name.
  const struct {
    const char* name;
    uint32_t pid;
  } finds[] = {
      {"kiosk-app.sh", 10},
      {"KIOSK-APP.SH", 10},
      {"/opt/kiosk-app.sh", 10},
      {"dash", 10},  // still found under its executable's name, too
      {"app.py", 11},
      {"a-long-script-name.tool", 14},
      {"notes.sh", 0},
      {"other.txt", 0},
      {"kiosk-app", 0},
  };
  for (const auto& c : finds) EXPECT_EQ(FindProcessId(c.name, proc.path()), c.pid) << c.name;
}

TEST(ProcessListTest, FindsRealProcessesByNameAndPath) {
  TempDir dir;
  // A copy under a name of its own keeps other sleep processes on the machine from matching.
  std::string exe = test::CopyOfProgram("/bin/sleep", dir / "VyrTestProc");
  std::string other = test::CopyOfProgram("/bin/sleep", dir / "VyrÄtest");
  test::Child first, second, third;
  // The 30 seconds keep the children alive during the lookups. ASSERT ends the test at a failed
  // start, since the later steps need all three ids.
  ASSERT_TRUE(first.Start({exe, "30"}));
  ASSERT_TRUE(second.Start({exe, "30"}));
  ASSERT_TRUE(third.Start({other, "30"}));
  // The children are forked before they execute: the exe link shows the
  // program a moment later.
  ASSERT_TRUE(WaitUntil([&] { return ProcessExeText(third.pid()) == other; }));
  ASSERT_TRUE(WaitUntil([&] { return ProcessExeText(first.pid()) == exe; }));
  ASSERT_TRUE(WaitUntil([&] { return ProcessExeText(second.pid()) == exe; }));

  // The kernel may wrap around to low ids, so the child started first need not have the lower one.
  uint32_t lowest = uint32_t(std::min(first.pid(), second.pid()));
  EXPECT_EQ(FindProcessId("vyrtestproc"), lowest);
  EXPECT_EQ(FindProcessId("VYRTESTPROC"), lowest);
  EXPECT_EQ(FindProcessId(exe), lowest);
  std::string upper_path = exe;
  // Raises ASCII letters only, by 32 ('a' 97 becomes 'A' 65), and leaves other bytes of the
  // temporary path alone, matching what the comparison folds.
  for (char& c : upper_path) c = (c >= 'a' && c <= 'z') ? char(c - 32) : c;
  EXPECT_EQ(FindProcessId(upper_path), lowest);
  EXPECT_TRUE(IsProcessRunning("vyrtestproc"));

  // The ASCII letters differ in case and still match, while "Ä" must be the same bytes; the next
  // line swaps in "ä" and finds nothing.
  EXPECT_EQ(FindProcessId("vyrÄtest"), uint32_t(third.pid()));
  EXPECT_EQ(FindProcessId("vyrätest"), 0u);
  // The start of a real program's path is not enough: a full path has to match to its end.
  EXPECT_FALSE(IsProcessRunning(dir / "vyrtest"));
}

}  // namespace
}  // namespace vyr
