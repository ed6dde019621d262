// The service's settings from the registry under Wine: defaults for a missing
// key, values with their kinds, values of the wrong kind reported.
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vyr {
namespace {

// A key of the test's own, named to the loader through VYR_LUMO_SETTINGS.
class RegistrySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time off each other's key. The wide
    // name serves the registry calls here, the narrow path the loader.
    name_ = L"VyrLumoSettingsTest" + std::to_wstring(::GetCurrentProcessId());
    path_ = "HKEY_LOCAL_MACHINE\\Software\\VyrLumoSettingsTest" +
            std::to_string(::GetCurrentProcessId());
    ::SetEnvironmentVariableA("VYR_LUMO_SETTINGS", path_.c_str());
    // SetEnvironmentVariableA does not update the C runtime's own copy of the environment, which
    // getenv reads, so both are set.
    _putenv_s("VYR_LUMO_SETTINGS", path_.c_str());
  }
  void TearDown() override {
    HKEY software = nullptr;
    // Must open the same 32-bit view that Put writes to; on 64-bit Windows the other view of
    // Software would not hold the key. RegDeleteTreeW then removes the key with its values.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                        &software) == ERROR_SUCCESS) {
      ::RegDeleteTreeW(software, name_.c_str());
      ::RegCloseKey(software);
    }
    _putenv_s("VYR_LUMO_SETTINGS", "");
  }
  // Creates the key when needed and sets one value in it; a null `value` creates just the key. A
  // failed ASSERT leaves this helper only, and the calling test runs on.
  void Put(const wchar_t* value, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    const std::wstring sub = L"Software\\" + name_;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub.c_str(), 0, nullptr, 0,
                                KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The result is checked after the key is closed, so that a failure does not leak the handle.
    LONG set = ERROR_SUCCESS;
    if (value != nullptr)
      set = ::RegSetValueExW(key, value, 0, type, static_cast<const BYTE*>(data), size);
    ::RegCloseKey(key);
    ASSERT_EQ(set, ERROR_SUCCESS);
  }
  void PutDword(const wchar_t* value, DWORD n) { Put(value, REG_DWORD, &n, sizeof(n)); }
  void PutText(const wchar_t* value, const std::wstring& text) {
    // The size is in bytes and includes the terminator: "COM7" takes (4 + 1) * 2 = 10.
    Put(value, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }

  std::wstring name_;
  std::string path_;
};

void ExpectDefaults(const TParamRec& s) {
  const TParamRec defaults;
  // Written out because the system decides this default; comparing it with a default-built record
  // would accept whatever path that gave.
  EXPECT_EQ(s.log_file_path, "c:\\vyr_log.txt");
  EXPECT_EQ(s.life_beakon_period_ms, defaults.life_beakon_period_ms);
  EXPECT_EQ(s.vyr_com_port, defaults.vyr_com_port);
  EXPECT_EQ(s.check_addr_count, 1);
  EXPECT_EQ(s.check_addr[0], defaults.check_addr[0]);
}

TEST_F(RegistrySettingsTest, MissingOrEmptyKeyGivesTheDefaultsAndNoReport) {
  std::vector<std::string> problems;
  ExpectDefaults(LoadSettings(&problems));
  EXPECT_TRUE(problems.empty());
  Put(nullptr, 0, nullptr, 0);  // the key without values
  // `problems` is not cleared between the loads, as the loader only appends: one report from
  // either would show.
  ExpectDefaults(LoadSettings(&problems));
  EXPECT_TRUE(problems.empty());
}

TEST_F(RegistrySettingsTest, ValuesAreReadWithTheirKinds) {
  PutText(L"vyr_com_port", L"COM7");
  PutDword(L"life_beakon_period_ms", 20000);
  PutDword(L"reset_modem", 2);  // any nonzero number is true
  PutDword(L"reset_comp", 0);
  PutDword(L"wait_time_after_start_s", 0);  // corrected to 1
  const std::wstring expand = L"%TEMP%\\vyr.txt";
  Put(L"log_file_path", REG_EXPAND_SZ, expand.c_str(),
      static_cast<DWORD>((expand.size() + 1) * sizeof(wchar_t)));
  // Without a stored count the loader would not look at the two addresses below.
  PutDword(L"check_addr_count", 2);
  PutText(L"check_addr_0", L"ICMP - 192.0.2.1");
  PutText(L"check_addr_1", L"HTTP - example.org");
  std::vector<std::string> problems;
  const TParamRec s = LoadSettings(&problems);
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(s.vyr_com_port, "COM7");
  EXPECT_EQ(s.life_beakon_period_ms, 20000);
  EXPECT_TRUE(s.reset_modem);
  EXPECT_FALSE(s.reset_comp);
  EXPECT_EQ(s.wait_time_after_start_s, 1);
  EXPECT_EQ(s.log_file_path, "%TEMP%\\vyr.txt") << "read without expanding it";
  EXPECT_EQ(s.check_addr_count, 2);
  EXPECT_EQ(s.check_addr[0], "ICMP - 192.0.2.1");
  EXPECT_EQ(s.check_addr[1], "HTTP - example.org");
}

TEST_F(RegistrySettingsTest, ValuesOfTheWrongKindKeepTheirDefaultsAndAreReported) {
  // Digits in a text are not converted: the kind alone decides, so even "20000" is refused.
  PutText(L"life_beakon_period_ms", L"20000");
  PutDword(L"vyr_com_port", 3);
  const BYTE binary[1] = {1};
  Put(L"reset_modem", REG_BINARY, binary, sizeof(binary));
  PutDword(L"check_wait_resp_s", 7);  // a good value beside them still counts
  std::vector<std::string> problems;
  const TParamRec s = LoadSettings(&problems);
  const TParamRec defaults;
  EXPECT_EQ(s.life_beakon_period_ms, defaults.life_beakon_period_ms);
  EXPECT_EQ(s.vyr_com_port, defaults.vyr_com_port);
  EXPECT_EQ(s.reset_modem, defaults.reset_modem);
  EXPECT_EQ(s.check_wait_resp_s, 7);
  for (const char* name : {"life_beakon_period_ms", "vyr_com_port", "reset_modem"}) {
    EXPECT_NE(
        std::find(problems.begin(), problems.end(),
                  std::string("settings: value ") + name + " has the wrong type; default kept"),
        problems.end())
        << name;
  }
  // Exactly one report for each wrong value, and none for check_wait_resp_s.
  EXPECT_EQ(problems.size(), 3u);
}

// A count the service takes as 0 switches every check off: it is reported.
TEST_F(RegistrySettingsTest, AddressCountOutOfRangeIsReported) {
  // 65 is the first count above the limit of 64; 0xFFFFFFFF comes back as -1 in the signed 32-bit
  // field.
  const struct {
    DWORD stored;
    const char* report;
  } cases[] = {
      {65,
       "settings: check_addr_count 65 is out of range (0 to 64): no connection checks will "
       "be made"},
      {0xFFFFFFFF,
       "settings: check_addr_count -1 is out of range (0 to 64): no connection "
       "checks will be made"},
  };
  for (const auto& c : cases) {
    PutDword(L"check_addr_count", c.stored);
    std::vector<std::string> problems;
    EXPECT_EQ(LoadSettings(&problems).check_addr_count, 0);
    // Comparing whole vectors also proves that nothing else is reported: with the count at 0, no
    // numbered address is looked up.
    EXPECT_EQ(problems, std::vector<std::string>{c.report});
  }
}

}  // namespace
}  // namespace vyr
