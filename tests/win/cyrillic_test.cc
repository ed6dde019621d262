// Cyrillic names on their way from the programs' UTF-8 texts to the system
// and back, under the Russian ANSI code page (ctest runs this program with
// a Russian locale, which gives Wine's processes code page 1251).
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/log_file.h"
#include "platform/win/remote_access.h"
#include "platform/win/wide_text.h"
#include "service/monitoring/dial.h"
#include "service/monitoring/process_list.h"
#include "service/monitoring/program_ctrl.h"
#include "service/monitoring/win/test_helpers.h"
#include "tests/support/test_support.h"

namespace vyr {
namespace {

using test::ReadWholeFile;
using test::WaitUntil;
using wintest::kChildWait;
using wintest::RecordValue;
using Lines = std::vector<std::string>;

// The process id keeps the names of folders, programs and libraries apart between runs.
// FindProcessId looks a child up by name alone, so a fixed name could match a process of another
// run.
const std::string kTag = std::to_string(GetCurrentProcessId());

// A folder of this test's own under the temporary folder, with a Cyrillic
// subfolder; removed with everything in it at the end.
class Folder {
 public:
  // GetTempPathW ends its path with a backslash, so the folder's name follows directly. The parent
  // is made first because CreateDirectoryW creates only the last component of a path.
  Folder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = Narrow(temp) + "vyr-cyr-" + kTag;
    CreateDirectoryW(Wide(path_).c_str(), nullptr);
    CreateDirectoryW(Wide(cyrillic()).c_str(), nullptr);
  }
  ~Folder() { Remove(Wide(path_)); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  std::string operator/(const std::string& name) const { return path_ + "\\" + name; }
  std::string cyrillic() const { return *this / "папка"; }

 private:
  // Works depth first, since RemoveDirectoryW takes only an empty folder.
  static void Remove(const std::wstring& dir) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = found.cFileName;
        // Without this skip the recursion would re-enter the same folder or climb into its parent.
        if (name == L"." || name == L"..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
          Remove(dir + L"\\" + name);
        else
          DeleteFileW((dir + L"\\" + name).c_str());
      } while (FindNextFileW(search, &found));
      // An open search handle would keep the folder from going, so it is closed before
      // RemoveDirectoryW.
      FindClose(search);
    }
    RemoveDirectoryW(dir.c_str());
  }

  std::string path_;
};

// Changes this process's own environment, which a child inherits when it is started, so a variable
// has to be set before the program that reads it starts.
void SetVariable(const char* name, const std::string& value) {
  SetEnvironmentVariableW(Wide(name).c_str(), Wide(value).c_str());
}

// On success the returned length leaves out the terminating NUL, so it is the exact length of the
// text.
std::string SystemFolder() {
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  return Narrow(std::wstring_view(folder, length));
}

// FALSE lets the copy replace a file that is already there.
bool CopyTo(const std::string& from, const std::string& to) {
  return CopyFileW(Wide(from).c_str(), Wide(to).c_str(), FALSE) != 0;
}

void WriteFileAt(const std::string& path, const std::string& bytes) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

// A file that cannot be opened gives nullopt, an empty one an empty string. Sharing for writing
// lets it be read while its writer still has it open.
std::optional<std::string> ReadFileAt(const std::string& path) {
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
    text.append(buffer, got);
  CloseHandle(file);
  return text;
}

class CyrillicTest : public ::testing::Test {
 protected:
  // A failed assertion here skips the test's body, but TearDown still runs.
  void SetUp() override {
    ASSERT_EQ(GetACP(), 1251u) << "the table is meant for the Russian ANSI code page";
  }
  // The children end before their folder goes.
  void TearDown() override {
    // The event is set before the wait, because the children are handed its name on their command
    // lines. Windows does not delete the file of a running program, so Folder could not clear
    // itself while one still ran.
    stop_.Set();
    for (const std::string& name : children_)
      EXPECT_TRUE(WaitUntil([&] { return FindProcessId(name) == 0; }, kChildWait)) << name;
  }
  LogSink Log() {
    return [this](const std::string& line) { lines_.push_back(line); };
  }
  // Waits for the test child's report in `record`.
  std::string AwaitRecord(const std::string& record) {
    // The condition also stores the text, so the successful read is the one returned. A timeout
    // records a failure and yields an empty string, and the test goes on.
    std::optional<std::string> text;
    EXPECT_TRUE(WaitUntil([&] { return (text = ReadWholeFile(record)).has_value(); }, kChildWait))
        << "no report in " << record;
    return text.value_or("");
  }

  Folder dir_;
  wintest::StopEvent stop_{"cyr"};
  // The first runs directly from the Cyrillic folder; the second is the copy that the batch script
  // starts.
  const std::vector<std::string> children_ = {"пуск-" + kTag + ".exe", "kid-" + kTag + ".exe"};
  Lines lines_;
};

// Each row sends a Cyrillic text into one of the system's calls and reads
// back what reached the other side.
TEST_F(CyrillicTest, TextsReachTheSystemIntact) {
  const std::string child = wintest::ProgramFolder() + "\\vyr_win_child.exe";
  const std::string kid = dir_ / children_[1];
  ASSERT_TRUE(CopyTo(child, kid));
  // `arrived` does the row's work only when called, and its result is compared with `sent`. Where
  // a step fails it returns a text in brackets, which then shows in the failure message.
  struct Row {
    const char* what;
    std::string sent;
    std::function<std::string()> arrived;
  };
  const std::vector<Row> rows = {
      {"dial-up entry name passed to the dial-up tool", "Билайн|",
       [&] {
         const std::string record = dir_ / "rasdial";
         SetVariable("VYR_RASDIAL_RECORD", record);
         SetRasdialForTesting(wintest::ProgramFolder() + "\\rasdial-stub\\rasdial.exe");
         const bool started =
             DialConnection("Билайн", Log(), [](const std::string&) { return DialUpState::kDown; });
         // Comes before the check of `started`, so it runs on both paths.
         SetRasdialForTesting("");
         if (!started) return std::string("(not started)");
         std::string calls;
         // A missing file and an empty one both read as "", so the wait goes on until the tool has
         // written something.
         WaitUntil([&] { return !(calls = ReadFileAt(record).value_or("")).empty(); }, kChildWait);
         return calls.substr(0, calls.find('\n'));
       }},
      {"supervised program at a Cyrillic path, found by its Cyrillic name", "found",
       [&] {
         const std::string& name = children_[0];
         const std::string program = dir_.cyrillic() + "\\" + name;
         if (!CopyTo(child, program)) return std::string("(no copy)");
         const std::string command =
             "\"" + program + "\" \"" + (dir_ / "binary") + "\" " + stop_.name();
         if (!StartProcessAsConsoleUser(command, "vyr-none.exe", Log()))
           return std::string("(not started)");
         // The child's report is awaited first, so the process is running when its name is looked
         // up. Comparing its own pid with the one found rules out a match on some other process.
         const std::string pid = RecordValue(AwaitRecord(dir_ / "binary"), "pid");
         const uint32_t found = FindProcessId(name);
         return found != 0 && std::to_string(found) == pid ? std::string("found")
                                                           : "listed as " + std::to_string(found);
       }},
      {"script under an interpreter at a Cyrillic path, found by its Cyrillic name", "found",
       [&] {
         const std::string script = "задание-" + kTag + ".bat";
         WriteFileAt(dir_.cyrillic() + "\\" + script,
                     "@\"" + kid + "\" \"" + (dir_ / "script") + "\" " + stop_.name() + "\r\n");
         const std::string command = "cmd.exe /d /c \"" + dir_.cyrillic() + "\\" + script + "\"";
         if (!StartProcessAsConsoleUser(command, "vyr-none.exe", Log()))
           return std::string("(not started)");
         // The script has no process of its own: its name stands only in the command line of
         // cmd.exe. The kid reports its parent, which is that interpreter, and the lookup by
         // script name must give the same pid.
         const std::string interpreter = RecordValue(AwaitRecord(dir_ / "script"), "parent");
         const uint32_t found = FindProcessId(script);
         return found != 0 && std::to_string(found) == interpreter
                    ? std::string("found")
                    : "listed as " + std::to_string(found);
       }},
      {"log file in a Cyrillic folder, its line in the ANSI code page",
       "\xE6\xF3\xF0\xED\xE0\xEB: \xC1\xE8\xEB\xE0\xE9\xED",  // code page 1251
       [&] {
         const std::string path = dir_.cyrillic() + "\\журнал.txt";
         LogFileHandle log;
         if (log.Open(path) != LogFileHandle::OpenResult::kOpened) return std::string("(no log)");
         log.AppendWhole(LogLineText("stamp", "журнал: Билайн"));
         // Closed before the rename, which Windows refuses for a file held open without delete
         // sharing.
         log.Close();
         if (!RenameFileAt(path, path + ".1")) return std::string("(not rotated)");
         const std::string text = ReadFileAt(path + ".1").value_or("");
         // Cuts out what lies between the first " - " and the line's end. For "stamp - " and 14
         // bytes of text, the separator is at 5 and "\r\n" at 22, so 22 - 5 - 3 = 14 bytes are
         // taken from 8.
         return text.substr(text.find(" - ") + 3, text.find("\r\n") - text.find(" - ") - 3);
       }},
      {"dial-up entries listed in the window", "Билайн;Қазақтелеком;",
       [&] {
         // The stand-in goes into the system folder under a name of this
         // run's own, where the window loads its library from.
         const std::string library = "vyr_ras_" + kTag + ".dll";
         const std::string entries = dir_ / "phonebook";
         // The second name has letters that code page 1251 lacks, so it comes through only by way
         // of the UTF-16 call. Each name needs its newline, as the stub drops an unfinished last
         // line.
         WriteFileAt(entries, "Билайн\nҚазақтелеком\n");
         SetVariable("VYR_RAS_ENTRIES", entries);
         if (!CopyTo(wintest::ProgramFolder() + "\\vyr_ras_entries_stub.dll",
                     SystemFolder() + "\\" + library))
           return std::string("(no library)");
         std::string listed;
         for (const std::string& name : RasEntryNames(nullptr, library.c_str()))
           listed += name + ";";
         // This copy lies outside dir_, so Folder would not remove it.
         DeleteFileW(Wide(SystemFolder() + "\\" + library).c_str());
         return listed;
       }},
  };
  // EXPECT_EQ lets the remaining rows run after one fails.
  for (const Row& row : rows) EXPECT_EQ(row.arrived(), row.sent) << row.what;
  // The rows that start programs share this sink, so a single line logged by one of them fails the
  // test.
  EXPECT_EQ(lines_, Lines{});
}

}  // namespace
}  // namespace vyr
