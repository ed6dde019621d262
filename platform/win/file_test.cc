// The Windows file helpers under Wine: what only Windows has. What they
// promise on both systems: file_contract_test.cc.
#include "platform/file.h"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <cerrno>
#include <memory>
#include <string>

#include "platform/folder_trust.h"
#include "platform/win/file_security.h"
#include "platform/win/owned_handle.h"

// The system's header names its own function ReplaceFile.
#undef ReplaceFile

namespace vyr {
namespace {

void RemoveTree(const std::string& dir) {
  WIN32_FIND_DATAA data;
  const HANDLE find = ::FindFirstFileA((dir + "\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = data.cFileName;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "\\" + name;
      if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(path);
      else
        ::DeleteFileA(path.c_str());
    } while (::FindNextFileA(find, &data));
    ::FindClose(find);
  }
  ::RemoveDirectoryA(dir.c_str());
}

// A fresh folder in the system's temporary folder, removed at the end.
class WinFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_GT(::GetTempPathA(MAX_PATH, temp), 0u);
    dir_ = std::string(temp) + "vyr_file_test" + std::to_string(::GetCurrentProcessId());
    ASSERT_TRUE(MakeFolders(dir_, nullptr));
  }
  void TearDown() override { RemoveTree(dir_); }
  std::string dir_;
};

TEST(WinFileNames, DirNameKeepsRoots) {
  struct Case {
    const char* path;
    const char* dir;
  };
  const Case cases[] = {
      {"c:\\vyr_log.txt", "c:\\"},
      {"c:\\logs\\vyr.txt", "c:\\logs"},
      {"c:/logs/vyr.txt", "c:/logs"},
      {"vyr.txt", "."},
      {"\\vyr.txt", "\\"},
      {"logs\\\\vyr.txt", "logs"},
  };
  for (const Case& c : cases) EXPECT_EQ(DirName(c.path), c.dir) << c.path;
}

TEST_F(WinFileTest, WriteLockIsExclusiveUntilReleased) {
  const std::string path = dir_ + "\\settings.txt";
  std::string error;
  auto first = std::make_unique<FileWriteLock>();
  ASSERT_TRUE(first->Acquire(path, &error)) << error;
  // Another opener of the lock file cannot take it meanwhile.
  const KernelHandle other(::CreateFileA((path + ".lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(other);
  OVERLAPPED whole{};
  EXPECT_FALSE(::LockFileEx(other.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                            MAXDWORD, MAXDWORD, &whole));
  first.reset();
  FileWriteLock second;
  EXPECT_TRUE(second.Acquire(path, &error)) << error;
}

// The system's own converter takes every descriptor the programs make (one
// it refused would leave a file with the permissions it inherits), and
// writes it back as the judge reads it.
TEST(WinFileSecurity, DescriptorsAreTakenByTheSystemAndReadBackAlike) {
  for (WindowsObjectKind kind : {WindowsObjectKind::kStateFolder, WindowsObjectKind::kPrivateFile,
                                 WindowsObjectKind::kUserReadableFile}) {
    const std::string made = WindowsDescriptorSddl(kind);
    SecurityDescriptor descriptor(kind);
    ASSERT_TRUE(descriptor.valid()) << made;
    ASSERT_NE(descriptor.attributes(), nullptr) << made;
    EXPECT_FALSE(descriptor.attributes()->bInheritHandle);
    LPWSTR text = nullptr;
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor.get(), SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        &text, nullptr));
    std::string back;
    for (const wchar_t* c = text; *c != L'\0'; ++c) back += static_cast<char>(*c);
    ::LocalFree(text);
    SddlParts want, got;
    ASSERT_TRUE(ParseSddl(made, &want)) << made;
    ASSERT_TRUE(ParseSddl(back, &got)) << back;
    EXPECT_EQ(got.owner, want.owner) << back;
    EXPECT_EQ(got.dacl_protected, want.dacl_protected) << back;
    ASSERT_EQ(got.aces.size(), want.aces.size()) << back;
    for (size_t i = 0; i < want.aces.size(); ++i) {
      EXPECT_EQ(got.aces[i].sid, want.aces[i].sid) << back;
      EXPECT_EQ(got.aces[i].rights, want.aces[i].rights) << back;
      EXPECT_EQ(got.aces[i].flags, want.aces[i].flags) << back;
    }
  }
  EXPECT_FALSE(SecurityDescriptor("D:(A;;QQ;;;SY)").valid());
  EXPECT_EQ(SecurityDescriptor("D:(A;;QQ;;;SY)").attributes(), nullptr);
}

}  // namespace
}  // namespace vyr
