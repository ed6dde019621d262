// The registry store under Wine: the kinds of values only the registry
// has, names without regard to case, the 32-bit view. What the store
// promises on both systems: settings_store_contract_test.cc.
#include "platform/settings_store.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/settings_test_place.h"

namespace vyr {

// A key of the test's own, removed with all it holds at the end.
struct SettingsTestPlace::Room {
  // The key's name alone, without "Software\", as the destructor deletes it relative to the
  // Software key.
  std::wstring name;
};

SettingsTestPlace::SettingsTestPlace() : room_(std::make_unique<Room>()) {
  // The process id keeps test programs that run at the same time out of each other's keys.
  const std::string name = "VyrLumoPlace" + std::to_string(::GetCurrentProcessId());
  // Copying character by character is enough, as the name is plain ASCII.
  room_->name = std::wstring(name.begin(), name.end());
  path_ = "HKEY_LOCAL_MACHINE\\Software\\" + name;
}

SettingsTestPlace::~SettingsTestPlace() {
  HKEY software = nullptr;
  // The 32-bit view must be named here as in the store, or the deletion would look for the key in
  // another place on 64-bit Windows.
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                      &software) == ERROR_SUCCESS) {
    ::RegDeleteTreeW(software, room_->name.c_str());
    ::RegCloseKey(software);
  }
}

namespace {

// A key of the test's own under HKEY_LOCAL_MACHINE, removed at the end.
class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // sub_ and path_ name the same key and must stay alike: sub_ serves the direct registry calls,
    // path_ the store.
    sub_ = L"Software\\VyrLumoTest" + std::to_wstring(::GetCurrentProcessId());
    path_ = "HKEY_LOCAL_MACHINE\\Software\\VyrLumoTest" + std::to_string(::GetCurrentProcessId());
  }
  void TearDown() override {
    HKEY software = nullptr;
    // The key is deleted relative to Software, so the nine characters of "Software\" are cut from
    // sub_ below.
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software", 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY,
                        &software) == ERROR_SUCCESS) {
      ::RegDeleteTreeW(software, sub_.substr(9).c_str());
      ::RegCloseKey(software);
    }
  }
  // Writes a value of any kind straight into the key, in the 32-bit view.
  void Put(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    // A failed ASSERT in a helper ends only Put(), not the test that called it; the test is still
    // marked as failed.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub_.c_str(), 0, nullptr, 0,
                                KEY_WRITE | KEY_WOW64_32KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
  }

  std::wstring sub_;
  std::string path_;
};

TEST_F(RegistryStoreTest, ValuesReadWithTheirKinds) {
  const DWORD period = 60000;
  Put(L"life_beakon_period_ms", REG_DWORD, &period, sizeof(period));
  // The highest bit is set, to show that the store reads the number as signed: -1 is expected
  // below.
  const DWORD minus_one = 0xFFFFFFFFu;
  Put(L"check_addr_count", REG_DWORD, &minus_one, sizeof(minus_one));
  const wchar_t port[] = L"COM3";
  // sizeof counts the terminating zero, 10 bytes for "COM3", so the store has to trim it to give
  // back four characters.
  Put(L"vyr_com_port", REG_SZ, port, sizeof(port));
  const wchar_t cyrillic[] = L"\x041C\x043E\x0434\x0435\x043C";  // "Модем"
  Put(L"connection_name", REG_EXPAND_SZ, cyrillic, sizeof(cyrillic));
  const BYTE binary[2] = {1, 2};
  Put(L"reset_modem", REG_BINARY, binary, sizeof(binary));
  // The number would fit an integer setting, but the type decides: the value must still read as
  // kOther.
  const ULONGLONG qword = 5;
  Put(L"reset_comp", REG_QWORD, &qword, sizeof(qword));

  SettingsStore store;
  std::string error;
  ASSERT_TRUE(store.Open(path_, &error)) << error;
  struct Case {
    const char* name;
    SettingKind kind;
    int32_t integer;
    std::string text;
    std::string type_name;
  };
  // Fields that a kind does not use are expected at their defaults, so a read that fills more than
  // its own field fails too.
  const Case cases[] = {
      {"life_beakon_period_ms", SettingKind::kInteger, 60000, "", ""},
      {"check_addr_count", SettingKind::kInteger, -1, "", ""},
      {"vyr_com_port", SettingKind::kText, 0, "COM3", ""},
      {"connection_name", SettingKind::kText, 0, "\xD0\x9C\xD0\xBE\xD0\xB4\xD0\xB5\xD0\xBC", ""},
      {"reset_modem", SettingKind::kOther, 0, "", "REG_BINARY"},
      {"reset_comp", SettingKind::kOther, 0, "", "REG_QWORD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<SettingValue> v = store.Read(c.name);
    // Ends the test here if the value is absent, as the lines below look into it.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->kind, c.kind);
    EXPECT_EQ(v->integer, c.integer);
    EXPECT_EQ(v->text, c.text);
    EXPECT_EQ(v->type_name, c.type_name);
  }
  // Stored above in lower case, asked for in upper case.
  EXPECT_TRUE(store.HasValue("VYR_COM_PORT")) << "registry names ignore case";
  EXPECT_FALSE(store.HasValue("log_file_path"));
  // One for each Put() above: the two values of kind kOther are listed as well, not dropped.
  EXPECT_EQ(store.ValueNames().size(), 6u);
  EXPECT_TRUE(store.Problems().empty());
}

TEST_F(RegistryStoreTest, WritesGoToTheThirtyTwoBitViewAndReadBack) {
  SettingsStore store;
  std::string error;
  ASSERT_TRUE(store.OpenOrCreate(path_, &error)) << error;
  ASSERT_TRUE(store.WriteInteger("wait_time_after_start_s", 600, &error)) << error;
  ASSERT_TRUE(
      store.WriteText("connection_name", "\xD0\x9C\xD0\xBE\xD0\xB4\xD0\xB5\xD0\xBC", &error))
      << error;

  // A second store has only the registry to read from, so what it finds was really written and not
  // just remembered by the first.
  SettingsStore again;
  ASSERT_TRUE(again.Open(path_, &error)) << error;
  ASSERT_TRUE(again.Read("wait_time_after_start_s").has_value());
  EXPECT_EQ(again.Read("wait_time_after_start_s")->integer, 600);
  EXPECT_EQ(again.Read("connection_name")->text, "\xD0\x9C\xD0\xBE\xD0\xB4\xD0\xB5\xD0\xBC");

  // A 64-bit program finds the values where 32-bit programs keep theirs.
  if (sizeof(void*) == 8) {
    HKEY key = nullptr;
    // 64-bit Windows keeps the 32-bit view of Software under WOW6432Node. Opened through the
    // 64-bit view, this path shows where the values really lie.
    const std::wstring redirected = L"Software\\WOW6432Node\\" + sub_.substr(9);
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, redirected.c_str(), 0, KEY_READ | KEY_WOW64_64KEY,
                              &key),
              ERROR_SUCCESS);
    DWORD value = 0, size = sizeof(value), type = 0;
    // Asks the registry directly, so that a mistake made alike in the store's writing and reading
    // would still show.
    EXPECT_EQ(::RegQueryValueExW(key, L"wait_time_after_start_s", nullptr, &type,
                                 reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
    EXPECT_EQ(value, 600u);
    ::RegCloseKey(key);
  }
}

TEST(SettingsPathTest, TheKeyOfTheSettings) {
  ::SetEnvironmentVariableA("VYR_LUMO_SETTINGS", nullptr);
  if (std::getenv("VYR_LUMO_SETTINGS") != nullptr) GTEST_SKIP() << "VYR_LUMO_SETTINGS is set";
  // With the variable removed, the built-in default key is what remains.
  EXPECT_EQ(SettingsPath(), "HKEY_LOCAL_MACHINE\\Software\\Tolvar\\VYR Lumo");
}

}  // namespace
}  // namespace vyr
