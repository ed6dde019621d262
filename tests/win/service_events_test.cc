// Every kind of event the service reports has its message in vyr_ls.exe's
// message table, under the number and with the type the reports use: the
// description event viewers show, with the event's own text in it.
#include "platform/service_events.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "platform/win/wide_text.h"
#include "tests/support/test_support.h"

namespace {

using vyr::test::WindowsPath;

TEST(ServiceEventsTest, EachKindResolvesInTheProgramsMessageTableWithItsText) {
  const std::wstring program = vyr::Wide(WindowsPath(VYR_BIN_DIR "/vyr_ls.exe"));
  const HMODULE module = ::LoadLibraryExW(
      program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << "cannot load vyr_ls.exe as data: " << ::GetLastError();
  const std::wstring insert = L"the event's own text, Ж";
  for (const vyr::ServiceEventKind& kind : vyr::kServiceEvents) {
    SCOPED_TRACE(kind.name);
    const DWORD id = vyr::EventMessageId(kind.event);
    // The number as event viewers show it, and the type in the severity.
    EXPECT_EQ(id & 0xffff, static_cast<DWORD>(kind.event));
    EXPECT_EQ(id >> 30, static_cast<DWORD>(kind.type));
    DWORD_PTR args[] = {reinterpret_cast<DWORD_PTR>(insert.c_str())};
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY |
                                         FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                     module, id, 0, reinterpret_cast<wchar_t*>(&text), 0,
                                     reinterpret_cast<va_list*>(args));
    ASSERT_GT(n, 0u) << "no message " << std::hex << id << " (error " << std::dec
                     << ::GetLastError() << ")";
    const std::wstring message(text, n);
    ::LocalFree(text);
    // A description of its own, then the event's text.
    const size_t at = message.find(insert);
    EXPECT_NE(at, std::wstring::npos) << vyr::Narrow(message);
    EXPECT_GT(at, 20u) << vyr::Narrow(message);
  }
  ::FreeLibrary(module);
}

TEST(ServiceEventsTest, KindsHaveNumbersOfTheirOwn) {
  for (const vyr::ServiceEventKind& a : vyr::kServiceEvents) {
    int same = 0;
    for (const vyr::ServiceEventKind& b : vyr::kServiceEvents) same += a.event == b.event;
    EXPECT_EQ(same, 1) << a.name;
  }
}

}  // namespace
