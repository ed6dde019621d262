#include "service/monitoring/dial.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "platform/win/remote_access.h"
#include "service/monitoring/win/test_helpers.h"

namespace vyr {
namespace {

using wintest::ReadWholeFile;
using wintest::TempFolder;
using wintest::WaitUntil;
using Lines = std::vector<std::string>;

std::string StubFolder() { return wintest::ProgramFolder() + "\\rasdial-stub"; }

std::string SystemFolder() {
  char folder[MAX_PATH];
  const UINT length = GetSystemDirectoryA(folder, MAX_PATH);
  return std::string(folder, length);
}

// Sets an environment variable for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    char old[32768];
    const DWORD length = GetEnvironmentVariableA(name, old, sizeof old);
    had_ = length > 0 && length < sizeof old;
    if (had_) old_.assign(old, length);
    SetEnvironmentVariableA(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableA(name_, had_ ? old_.c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  const std::string& old() const { return old_; }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

DialUpState NothingConnected(const std::string&) { return DialUpState::kDown; }

TEST(RasdialCommandLineTest, TheNameIsOneQuotedArgument) {
  struct Case {
    const char* name;
    const char* line;
  };
  const Case cases[] = {
      {"Provider", "\"C:\\W\\rasdial.exe\" \"Provider\""},
      {"My ISP line", "\"C:\\W\\rasdial.exe\" \"My ISP line\""},
      {"x & y | %PATH% ^", "\"C:\\W\\rasdial.exe\" \"x & y | %PATH% ^\""},
      {"a\\b\\\\", "\"C:\\W\\rasdial.exe\" \"a\\b\\\\\\\\\""},
      {"My \"fast\" line", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RasdialCommandLine("C:\\W\\rasdial.exe", c.name), c.line) << c.name;
}

TEST(RasdialPathTest, FirstOnTheSearchPathInFullPathFoldersOnly) {
  const std::string stub = StubFolder() + "\\rasdial.exe";
  EXPECT_EQ(RasdialPath("C:\\nowhere;" + StubFolder() + ";C:\\Windows", "C:\\S"), stub);
  EXPECT_EQ(RasdialPath("\"" + StubFolder() + "\\\"", "C:\\S"), stub);
  EXPECT_EQ(RasdialPath("", "C:\\S"), "C:\\S\\rasdial.exe");
  // A folder named relative to the current one is not searched.
  ASSERT_TRUE(SetCurrentDirectoryA(wintest::ProgramFolder().c_str()));
  EXPECT_EQ(RasdialPath("rasdial-stub;.\\rasdial-stub;.", "C:\\S"), "C:\\S\\rasdial.exe");
}

class DialWinTest : public ::testing::Test {
 protected:
  DialWinTest()
      : record_(dir_ / "calls"),
        record_variable_("VYR_RASDIAL_RECORD", record_),
        path_("PATH", StubFolder() + ";" + SystemFolder()) {}

  LogSink Log() {
    return [this](const std::string& line) { lines_.push_back(line); };
  }
  // The stub's calls so far, one line each (every argument ended by '|'),
  // once there are `count` of them.
  Lines AwaitCalls(size_t count) {
    Lines calls;
    EXPECT_TRUE(WaitUntil([&] {
      calls.clear();
      const std::string text = ReadWholeFile(record_).value_or("");
      for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
           start = end + 1)
        calls.push_back(text.substr(start, end - start));
      return calls.size() >= count;
    })) << "the dial-up tool was started "
        << calls.size() << " times, not " << count;
    return calls;
  }

  TempFolder dir_;
  std::string record_;
  ScopedVariable record_variable_;
  ScopedVariable path_;
  Lines lines_;
};

// The stub is first on the search path; each launch records one call, so the
// calls in order show what each launch passed, and that a refused name
// started nothing.
TEST_F(DialWinTest, LaunchesTheToolWithTheNameAsOneArgument) {
  TParamRec settings;
  settings.connection_name = "My ISP line";
  ASSERT_TRUE(DialConnection(settings.connection_name, Log(), NothingConnected));
  EXPECT_EQ(AwaitCalls(1), (Lines{"My ISP line|"}));

  EXPECT_FALSE(DialConnection("Evil\" \"second", Log(), NothingConnected));
  EXPECT_EQ(lines_, Lines{"Connection name with a double quote refused: Evil\" \"second"});

  ASSERT_TRUE(DialConnection("x & y | %PATH% ^ \\dir\\", Log(), NothingConnected));
  EXPECT_EQ(AwaitCalls(2), (Lines{"My ISP line|", "x & y | %PATH% ^ \\dir\\|"}));
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(DialWinTest, AnEntryTheDialUpApiListsAsConnectedIsNotDialled) {
  Lines asked;
  auto office_is_up = [&asked](const std::string& name) {
    asked.push_back(name);
    return name == "Office" ? DialUpState::kUp : DialUpState::kDown;
  };
  EXPECT_TRUE(DialConnection("Office", Log(), office_is_up));
  EXPECT_TRUE(DialConnection("Home", Log(), office_is_up));
  EXPECT_EQ(AwaitCalls(1), (Lines{"Home|"}));
  EXPECT_EQ(asked, (Lines{"Office", "Home"}));
  EXPECT_EQ(lines_, Lines{});
  // The system's own dial-up API answers (Wine's lists no connections).
  EXPECT_NE(RasEntryState("Office"), DialUpState::kUp);
}

TEST_F(DialWinTest, FalseWhenTheToolIsNowhere) {
  if (GetFileAttributesA((SystemFolder() + "\\rasdial.exe").c_str()) != INVALID_FILE_ATTRIBUTES)
    GTEST_SKIP() << "this system has its own rasdial.exe";
  ScopedVariable path("PATH", SystemFolder());
  EXPECT_FALSE(DialConnection("Provider", Log()));
  EXPECT_EQ(lines_, Lines{});
}

}  // namespace
}  // namespace vyr
