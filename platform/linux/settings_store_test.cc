// The settings file on Linux: its bytes, modes and folders, and the TOML it
// holds. What the store promises on both systems:
// settings_store_contract_test.cc.
#include "platform/settings_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/file.h"
#include "platform/settings_test_place.h"
#include "tests/support/test_support.h"

namespace vyr {

// Runs the settings store and its line parser against real bytes. The fixture's tests put raw text
// into a file in a temporary folder, open it with SettingsStore, then read or write values and
// compare the result with the file's bytes or with what a new store reads back. Two tests hand
// text straight to ParseSettingsText and look at its entries and problems, and one checks how
// SettingsPath picks a path. Ahead of the tests stands the Linux body of SettingsTestPlace: a
// temporary folder and the path of a settings file in it, which is not created here.
struct SettingsTestPlace::Room {
  test::TempDir dir;
};

// path_ is built from room_->dir, so the class must declare room_ before path_: members are
// initialised in the order of declaration, not of this list.
SettingsTestPlace::SettingsTestPlace()
    : room_(std::make_unique<Room>()), path_(room_->dir / "settings.toml") {}

// Defaulted here and not in the header because Room is a complete type only from this file on, and
// deleting it through the smart pointer needs that.
SettingsTestPlace::~SettingsTestPlace() = default;

namespace {

namespace fs = std::filesystem;

class SettingsStoreTest : public ::testing::Test {
 protected:
  // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
  // before the next line opens it. Old contents are cut off first, which lets a loop reuse one
  // path.
  void WriteRaw(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // A file that cannot be read gives "" just as an empty one does; a test that expects "" must
  // check that the file exists as well.
  std::string ReadRaw() const { return ReadFile(path_).value_or(""); }

  // Must stay the first member: the initialisers of dir_ and path_ read it.
  test::TempDir temp_;
  std::string dir_ = temp_.path();
  std::string path_ = temp_ / "settings.toml";
};

TEST(SettingsPathTest, EnvironmentNamesAnotherFile) {
  test::ScopedEnv env(kSettingsPathVariable, "/tmp/other.toml");
  EXPECT_EQ(SettingsPath(), "/tmp/other.toml");
  // An empty variable counts as unset: both lead to the default path, not to a file with an empty
  // name.
  env.Set("");
  EXPECT_EQ(SettingsPath(), "/etc/vyr_lumo/settings.toml");
  env.Set(std::nullopt);
  EXPECT_EQ(SettingsPath(), "/etc/vyr_lumo/settings.toml");
}

TEST_F(SettingsStoreTest, MissingFileIsMissingKeyAndCreateMakesFoldersAndFile) {
  // Two folder levels are missing, so creation has to make a and then a/b, and the modes of both
  // are checked below.
  path_ = dir_ + "/a/b/settings.toml";
  SettingsStore store;
  std::string error;
  EXPECT_FALSE(FileExists(path_));
  // Open() must fail without leaving a file behind; creating is left to OpenOrCreate().
  EXPECT_FALSE(store.Open(path_, &error));
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;
  EXPECT_FALSE(FileExists(path_));

  // Under this mask a plain create with 0644 would give 0600, and a folder with 0755 would give
  // 0700. The modes expected below therefore show that the process's mask does not decide them.
  // The old mask is put back before the first ASSERT, which could leave the test early.
  const mode_t old_mask = ::umask(077);
  const bool created = store.OpenOrCreate(path_, &error);
  ::umask(old_mask);
  ASSERT_TRUE(created) << error;
  EXPECT_TRUE(FileExists(path_));
  EXPECT_EQ(ReadRaw(), "");
  EXPECT_TRUE(store.ValueNames().empty());
  EXPECT_TRUE(store.Problems().empty());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir_ + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir_ + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(SettingsStoreTest, NonAsciiTextStaysReadableUtf8InTheFile) {
  SettingsStore writer;
  std::string error;
  ASSERT_TRUE(writer.OpenOrCreate(path_, &error)) << error;
  ASSERT_TRUE(writer.WriteText("cyrillic", "Подключение к Интернету", &error)) << error;
  EXPECT_EQ(ReadRaw(), "cyrillic = \"Подключение к Интернету\"\n");
}

TEST_F(SettingsStoreTest, ReadsEachTomlSpellingWithItsKind) {
  struct Case {
    const char* line;
    SettingKind kind;
    int32_t integer;
    const char* text;
  };
  // Integers are taken from -2147483648 up to 4294967295 and kept in 32 bits: 2147483648 wraps to
  // INT32_MIN and 0xFFFFFFFF to -1. One step outside either end, 4294967296 or -2147483649, the
  // value is still found but as kOther. In single quotes a backslash is plain text, so the one
  // before the closing quote does not escape it.
  const Case cases[] = {
      {"v = true", SettingKind::kInteger, 1, ""},
      {"v = false", SettingKind::kInteger, 0, ""},
      {"v = 2", SettingKind::kInteger, 2, ""},
      {"v = -2147483648", SettingKind::kInteger, INT32_MIN, ""},
      {"v = 2147483648", SettingKind::kInteger, INT32_MIN, ""},
      {"v = 0xFFFFFFFF", SettingKind::kInteger, -1, ""},
      {"v = 1_000", SettingKind::kInteger, 1000, ""},
      {"v = 4294967296", SettingKind::kOther, 0, ""},
      {"v = -2147483649", SettingKind::kOther, 0, ""},
      {"v = 'C:\\dir\\'", SettingKind::kText, 0, "C:\\dir\\"},
      {"v = \"\\u0041\\\"\"  # comment", SettingKind::kText, 0, "A\""},
      {"\"v\" = \"quoted name\"", SettingKind::kText, 0, "quoted name"},
      {"v = \"60\"", SettingKind::kText, 0, "60"},
      {"v = 1.5", SettingKind::kOther, 0, ""},
      {"v = [1, 2]", SettingKind::kOther, 0, ""},
      {"v = { x = 1 }", SettingKind::kOther, 0, ""},
      {"v = 1979-05-27", SettingKind::kOther, 0, ""},
      {"v = 07:32:00", SettingKind::kOther, 0, ""},
      {"v = 1979-05-27T07:32:00Z", SettingKind::kOther, 0, ""},
  };
  for (const Case& c : cases) {
    WriteRaw(std::string(c.line) + "\n");
    SettingsStore store;
    ASSERT_TRUE(store.Open(path_));
    const auto v = store.Read("v");
    ASSERT_TRUE(v.has_value()) << c.line;
    EXPECT_EQ(v->kind, c.kind) << c.line;
    // Just the member that belongs to the kind is compared; the 0 and "" in the other columns of
    // the table are fillers.
    switch (c.kind) {
      case SettingKind::kInteger:
        EXPECT_EQ(v->integer, c.integer) << c.line;
        break;
      case SettingKind::kText:
        EXPECT_EQ(v->text, c.text) << c.line;
        break;
      case SettingKind::kOther:
        EXPECT_FALSE(v->type_name.empty()) << c.line;
        break;
    }
  }
}

TEST_F(SettingsStoreTest, FaultyLinesCostOnlyThemselves) {
  WriteRaw(
      "# settings\n"               // 1
      "good_1 = 5\n"               // 2
      "bad line here\n"            // 3
      "wrong = 1.5\n"              // 4
      "big = 99999999999\n"        // 5
      "[section]\n"                // 6
      "good_2 = \"x\"   # note\n"  // 7
      "good_1 = 7\n"               // 8
      "multi = \"\"\"\n"           // 9
      "dotted.name = 1\n"          // 10
      "unterminated = \"abc\n"     // 11
      "\n"                         // 12
      "good_3 = true");            // 13, no final newline
  SettingsStore store;
  std::string error;
  ASSERT_TRUE(store.Open(path_, &error)) << error;
  EXPECT_EQ(store.ValueNames(),
            (std::vector<std::string>{"good_1", "wrong", "big", "good_2", "good_3"}));
  EXPECT_EQ(store.Read("good_1")->integer, 5);
  EXPECT_EQ(store.Read("good_2")->text, "x");
  EXPECT_EQ(store.Read("good_3")->integer, 1);
  EXPECT_EQ(store.Read("wrong")->kind, SettingKind::kOther);
  EXPECT_EQ(store.Read("big")->kind, SettingKind::kOther);
  EXPECT_FALSE(store.HasValue("multi"));

  const std::vector<int> fault_lines = {3, 5, 6, 8, 9, 10, 11};
  // Fatal on a mismatch, because the loop and the checks after it index Problems() by position.
  ASSERT_EQ(store.Problems().size(), fault_lines.size());
  for (size_t i = 0; i < fault_lines.size(); ++i) {
    const std::string prefix = path_ + ":" + std::to_string(fault_lines[i]) + ": ";
    // rfind with position 0 can match just at the start, so this is a "starts with" test.
    EXPECT_EQ(store.Problems()[i].rfind(prefix, 0), 0u) << store.Problems()[i];
    EXPECT_GT(store.Problems()[i].size(), prefix.size());
  }
  EXPECT_NE(store.Problems()[0].find("expected '='"), std::string::npos) << store.Problems()[0];
  EXPECT_NE(store.Problems()[3].find("line 2 counts"), std::string::npos) << store.Problems()[3];
}

TEST(SettingsLinesTest, NonAsciiOutsideStringsAndCommentsIsAFaultOfItsLine) {
  enum Expect { kValue, kFaultAtTheCharacter, kOtherFault };
  struct Case {
    const char* line;
    Expect expect;
  };
  // The literal of the cut byte order mark is split in two because a hex escape takes in all hex
  // digits after it: written in one piece, the "a" would become part of \xBB.
  const Case cases[] = {
      {"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87 = 1", kFaultAtTheCharacter},  // a Cyrillic bare name
      {"\xEF\xBB"
       "a = 1",
       kFaultAtTheCharacter},  // a byte order mark cut short
      {"b = 1\xD1\x84", kFaultAtTheCharacter},
      {"b = { \xD1\x84 = 1 }", kFaultAtTheCharacter},
      {"b = \"\"\xD1\x84\"\"", kFaultAtTheCharacter},  // the empty string ends first
      {"b = 'x' \xFF", kFaultAtTheCharacter},
      // Quotes that open no string, where the parser reads on past the fault.
      {"b = 1\"\xD1\x84\"", kOtherFault},
      {"b = 1'\xD1\x84'", kOtherFault},
      {"b = 0x4\"\"\"\xD0\xBA", kOtherFault},
      {"\"\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\" = 1", kValue},
      {"b = \"\xD0\x9F\xD0\xBE\xD0\xB4\"", kValue},
      {"b = 'C:\\\xD1\x84\\'", kValue},
      {"b = \"\\\"\xD1\x84\"", kValue},
      {"b = \"\"\"\xD1\x84\"\"\"\"", kValue},
      {"b = [\"\xD1\x84\", '\xD1\x84']", kValue},
      {"b = 1 # \xD0\xBA\xD0\xBE\xD0\xBC", kValue},
      {"b = \"\xFF\"", kOtherFault},  // not UTF-8, said by the parser
      {"# \xFF\xFE whole-line comment", kValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    // Second line, so that a leading byte order mark is no excuse.
    const ParsedSettings parsed = ParseSettingsText(std::string("first = 1\n") + c.line, "f");
    // The line "first = 1" always gives one entry. A faulty second line therefore leaves one, a
    // good one makes two, and a whole-line comment adds neither an entry nor a problem.
    if (c.expect != kValue) {
      EXPECT_EQ(parsed.entries.size(), 1u);
      ASSERT_EQ(parsed.problems.size(), 1u);
      EXPECT_EQ(parsed.problems[0].rfind("f:2: ", 0), 0u) << parsed.problems[0];
      // "f:2: " is five characters long, so position 5 means the phrase follows the prefix
      // directly. For kOtherFault the comparison must come out false.
      EXPECT_EQ(parsed.problems[0].find("character outside the ASCII range at column ") == 5,
                c.expect == kFaultAtTheCharacter)
          << parsed.problems[0];
    } else {
      EXPECT_EQ(parsed.entries.size(), c.line[0] == '#' ? 1u : 2u);
      EXPECT_TRUE(parsed.problems.empty()) << testing::PrintToString(parsed.problems);
    }
  }
}

// Files mangled at random (bytes replaced, inserted, deleted, lines cut or
// doubled) from a fixed seed: each is read line by line without undefined
// behaviour (the sanitizer build aborts on any) and every line ends up as a
// value, a fault or a skipped line.
TEST(SettingsLinesTest, MutatedFilesAreReadSafely) {
  // A well-formed start that mixes the forms the reader has to handle: a byte order mark, one CRLF
  // line end, three kinds of quotes, a hex number, escapes and trailing comments.
  const std::string base =
      "\xEF\xBB\xBF# \xD0\x9D\xD0\xB0\xD1\x81\xD1\x82\xD1\x80\xD0\xBE\xD0\xB9\xD0\xBA\xD0\xB8\n"
      "connection_need_dial = false\n"
      "connection_name = \"\xD0\x9F\xD0\xBE\xD0\xB4\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87\xD0\xB5\xD0\xBD"
      "\xD0\xB8\xD0\xB5\"\n"
      "wait_time_after_start_s = 600  # \xD1\x81\xD0\xB5\xD0\xBA\r\n"
      "check_ok_period_s = 180\n"
      "log_file_path = '/var/log/vyr_lumo/vyr_log.txt'\n"
      "vyr_com_port = \"/dev/ttyUSB0\"\n"
      "check_addr_count = 2\n"
      "check_addr_0 = \"HTTP - example.org\"\n"
      "check_addr_1 = \"\"\"ICMP - 127.0.0.1\"\"\"\n"
      "life_beakon_period_ms = 0x4E20\n"
      "program_ctrl_command_line = \"C:\\\\Program Files\\\\x.exe \\\"\xD1\x84\\\"\"\n";
  // Pieces likely to upset a reader that goes line by line: broken UTF-8, quotes, line ends,
  // brackets and control characters.
  const std::string palette[] = {"\xD0\xBA",
                                 "\xEF\xBB\xBF",
                                 "\xEF\xBB",
                                 "\xFF",
                                 "\x80",
                                 "\xC0\x80",
                                 "\xED\xA0\x80",
                                 "\xF4\x90\x80\x80",
                                 "\"",
                                 "'",
                                 "\"\"\"",
                                 "#",
                                 "=",
                                 "\\",
                                 "\n",
                                 "\r",
                                 "\t",
                                 "[",
                                 "{",
                                 ".",
                                 "0x",
                                 "\x01",
                                 "\x7F"};
  // With one generator for the whole run, a file depends on every pick before it. A new palette
  // entry or one more pick changes the files that follow.
  std::mt19937 random(20261215);
  // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap to the largest size_t; the edit loop
  // stops on an empty text for that reason.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
  for (int file = 0; file < 500; ++file) {
    std::string text = base;
    const size_t edits = 1 + pick(8);
    for (size_t e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = pick(text.size());
      const std::string& piece = palette[pick(std::size(palette))];
      switch (pick(5)) {
        case 0:
          text.replace(at, 1, piece);
          break;
        case 1:
          text.insert(at, piece);
          break;
        case 2:
          // Takes out one to four bytes; erase stops at the end of the text, so a position near
          // the end is fine.
          text.erase(at, 1 + pick(4));
          break;
        case 3:
          // Doubles up to 39 bytes, which may span a line end. substr makes a copy, so the text is
          // not inserted from itself while it moves.
          text.insert(at, text.substr(at, pick(40)));
          break;
        default:
          text[at] = static_cast<char>(pick(256));
      }
    }
    SCOPED_TRACE("file " + std::to_string(file) + ": " + testing::PrintToString(text));
    const ParsedSettings parsed = ParseSettingsText(text, "f");
    // One more than the newlines, because the last line may lack one: "a\nb" counts as two lines.
    const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    EXPECT_LE(parsed.entries.size() + parsed.problems.size(), lines);
    for (const SettingLine& entry : parsed.entries) {
      ASSERT_LE(entry.value_begin, entry.value_end);
      // Equality is allowed: a value may run to the last byte when there is no final newline. With
      // the check before it this bounds value_begin too.
      ASSERT_LE(entry.value_end, text.size());
      EXPECT_TRUE(IsValidUtf8(entry.name));
      if (entry.value.kind == SettingKind::kText) {
        EXPECT_TRUE(IsValidUtf8(entry.value.text));
      }
    }
  }
}

TEST_F(SettingsStoreTest, EditKeepsEveryOtherByte) {
  // Uneven spacing, a CRLF line, a broken line and a last line without newline are there on
  // purpose: a store that rewrote the file from its parsed values would lose them.
  const std::string before =
      "\xEF\xBB\xBF# VYR Lumo settings\n"
      "\n"
      "   check_ok_period_s   =   180   # three minutes\n"
      "unknown_name = [1, 2]  # kept as is\r\n"
      "vyr_com_port = 'COM3' # the device\n"
      "broken line = = 1\n"
      "future_value = \"kept\" # unknown to this program\n"
      "\t# indented comment\n"
      "log_file_max_size = 1024";
  WriteRaw(before);
  SettingsStore store;
  std::string error;
  ASSERT_TRUE(store.Open(path_, &error)) << error;
  ASSERT_TRUE(store.WriteInteger("check_ok_period_s", -60, &error)) << error;
  // The old value stood in single quotes; the new one is written in double quotes with its inner
  // quotes escaped. Its # must stay inside the string and the comment after it must survive.
  ASSERT_TRUE(store.WriteText("vyr_com_port", "/dev/ttyS0 \"#2\"", &error)) << error;
  // A value of another kind can be overwritten: the array gives way to 3, and the comment and the
  // CRLF stay.
  ASSERT_TRUE(store.WriteInteger("unknown_name", 3, &error)) << error;
  // A name not yet in the file goes to the end. The last line has no newline, so one has to be
  // added first or the two entries would run together.
  ASSERT_TRUE(store.WriteText("connection_name", "Билайн", &error)) << error;
  const std::string after =
      "\xEF\xBB\xBF# VYR Lumo settings\n"
      "\n"
      "   check_ok_period_s   =   -60   # three minutes\n"
      "unknown_name = 3  # kept as is\r\n"
      "vyr_com_port = \"/dev/ttyS0 \\\"#2\\\"\" # the device\n"
      "broken line = = 1\n"
      "future_value = \"kept\" # unknown to this program\n"
      "\t# indented comment\n"
      "log_file_max_size = 1024\n"
      "connection_name = \"Билайн\"\n";
  EXPECT_EQ(ReadRaw(), after);
  EXPECT_EQ(store.ValueNames(),
            (std::vector<std::string>{"check_ok_period_s", "unknown_name", "vyr_com_port",
                                      "future_value", "log_file_max_size", "connection_name"}));
  // The broken line is still in the file and still reported once; the four writes added no fault.
  EXPECT_EQ(store.Problems().size(), 1u);
}

TEST_F(SettingsStoreTest, WritesOfUnfitTextOrNamesLeaveTheFileAsItWas) {
  WriteRaw("a = 1\n");
  SettingsStore store;
  std::string error;
  ASSERT_TRUE(store.Open(path_, &error)) << error;
  // Cleared before each refused write, so that a text found afterwards must come from that call.
  error.clear();
  EXPECT_FALSE(store.WriteText("a", "bad \xC3 utf8", &error));
  EXPECT_FALSE(error.empty());
  error.clear();
  // The parser accepts a quoted name, but a write does not quote one for the caller: a name with a
  // space is refused.
  EXPECT_FALSE(store.WriteInteger("two words", 2, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(ReadRaw(), "a = 1\n");
}

TEST_F(SettingsStoreTest, TwoProcessesSavingAtOnceLoseNoChange) {
  constexpr int kValuesPerChild = 60;
  {
    // The file is made before the fork and this store is gone by then, so the children share no
    // store object, just the file.
    SettingsStore store;
    ASSERT_TRUE(store.OpenOrCreate(path_));
  }
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = ::fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      // The child leaves through _exit on all paths; returning would run the test's destructors
      // and the remaining tests a second time. It reports by exit code, 2 for a failed open and 3
      // for a failed write, as a failed EXPECT here would not reach the parent.
      SettingsStore store;
      if (!store.Open(path_)) ::_exit(2);
      for (int i = 0; i < kValuesPerChild; ++i) {
        // The names carry the child's number, so the two never write the same one, and a save that
        // overwrote the other's shows as a missing name. Values can be traced as well: child 1
        // writes 2001 at i = 2.
        const std::string name = "child" + std::to_string(c) + "_" + std::to_string(i);
        const bool ok = (i % 2 == 0) ? store.WriteInteger(name, i * 1000 + c)
                                     : store.WriteText(name, "text " + std::to_string(i));
        if (!ok) ::_exit(3);
      }
      ::_exit(0);
    }
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Tells a child that was killed by a signal from one that ended with a code.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  // A new store, so the values checked come from the file as both children left it: 60 from each,
  // 120 in all.
  SettingsStore store;
  ASSERT_TRUE(store.Open(path_));
  EXPECT_TRUE(store.Problems().empty());
  EXPECT_EQ(store.ValueNames().size(), 2u * kValuesPerChild);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < kValuesPerChild; ++i) {
      const std::string name = "child" + std::to_string(c) + "_" + std::to_string(i);
      const auto v = store.Read(name);
      ASSERT_TRUE(v.has_value()) << name;
      if (i % 2 == 0) {
        EXPECT_EQ(v->integer, i * 1000 + c) << name;
      } else {
        EXPECT_EQ(v->text, "text " + std::to_string(i)) << name;
      }
    }
  }
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(dir_)) {
    const std::string name = entry.path().filename();
    // The lock file may stay beside the settings; any other name fails the test.
    EXPECT_TRUE(name == "settings.toml" || name == "settings.toml.lock") << name;
  }
}

}  // namespace
}  // namespace vyr
