// The Win32 window under Wine on an X server, driven by window messages as a
// user's clicks and keys would send them: found with FindWindow, its
// controls set with their own messages and their notifications sent to the
// window. Settings in a registry key of the test's own, message boxes and
// the save dialog answered by the test, the service control manager of the
// prefix with the tests' own service, the simulated board on a COM port.
#include "config/win/main_window.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "config/logic/form_scale.h"
#include "config/logic/window_tools.h"
#include "config/win/mainform_form.h"
#include "device_link/port_list.h"
#include "platform/settings_store.h"
#include "tests/win/installed_test_service.h"

namespace vyr::win {
namespace {

using window::Message;

// Handles the thread's messages until `done` holds, 20 s at most.
bool PumpUntil(const std::function<bool()>& done, int ms = 20000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}

// This process declares the awareness that the program's manifest declares
// (checked below): per monitor, version 2 where the system has it. Before
// any window is made.
const bool kDpiAwareness = [] {
  using SetContextCall = BOOL(WINAPI*)(HANDLE);
  const auto set_context = reinterpret_cast<SetContextCall>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetProcessDpiAwarenessContext")));
  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
  if (set_context != nullptr && set_context(reinterpret_cast<HANDLE>(-4))) return true;
  return SetProcessDPIAware() != FALSE;
}();

// The density the run expects the screen to have (tests/win's at_dpi.sh
// sets the prefix's and says it in VYR_TEST_DPI); 0 when it expects none.
int ExpectedDpi() {
  const char* dpi = std::getenv("VYR_TEST_DPI");
  return dpi != nullptr ? std::atoi(dpi) : 0;
}

// A control's place in its parent's client pixels.
window::FormPlace PlaceOf(HWND hwnd) {
  RECT r;
  GetWindowRect(hwnd, &r);
  MapWindowPoints(nullptr, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

class MainWindowWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) {
      GTEST_SKIP() << "no X display: scripts/test runs the Windows stage on an X server of its own";
    }
    // A key of this test's own; the window finds it as the real program
    // finds the default one.
    key_ = std::string("HKEY_LOCAL_MACHINE\\Software\\Tolvar\\VYR Lumo test ") +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    DeleteKey();
  }
  void TearDown() override {
    form_.reset();
    DeleteKey();
  }
  void DeleteKey() {
    const std::string sub = key_.substr(key_.find('\\') + 1);
    RegDeleteKeyExA(HKEY_LOCAL_MACHINE, sub.c_str(), KEY_WOW64_32KEY, 0);
  }
  SettingsStore Store() {
    SettingsStore store;
    std::string error;
    EXPECT_TRUE(store.OpenOrCreate(key_, &error)) << error;
    return store;
  }
  int32_t StoredInt(const char* name) {
    const auto v = Store().Read(name);
    return v && v->kind == SettingKind::kInteger ? v->integer : INT32_MIN;
  }
  std::string StoredText(const std::string& name) {
    const auto v = Store().Read(name);
    return v && v->kind == SettingKind::kText ? v->text : "<none>";
  }

  // Makes and shows the window as the program does, with the test's seams.
  void Open(std::vector<std::string> arguments = {"vyr_lumo_config"}) {
    window::WindowServices services;
    services.arguments = std::move(arguments);
    services.settings_path = key_;
    services.list_ports = ports_;
    services.list_dialup_entries = [] { return std::vector<std::string>{"Модем", "backup"}; };
    services.log_folder = "c:\\";
    services.service = service_;
    if (with_tools_) services.device_tools = config::WindowDeviceToolsFactory(key_);
    DialogSeams seams;
    seams.show_message = [this](HWND owner, const Message& m) {
      EXPECT_EQ(owner, form_->hwnd());
      messages_.push_back(m);
    };
    seams.save_dialog = [this](HWND, const window::SaveDialog& d, const std::string& folder,
                               std::string* chosen) {
      dialogs_.push_back({d.title, d.file_name, d.filter_name, d.pattern, d.extension, folder});
      if (save_answer_.empty()) return false;
      *chosen = save_answer_;
      return true;
    };
    form_ = std::make_unique<MainForm>(std::move(services), std::move(seams));
    ASSERT_TRUE(form_->Create());
    form_->Show();
    // Found as a user's tool would find it.
    window_ = FindWindowW(kMainWindowClass, L"Конфигурация сторожевого таймера VYR Lumo");
    ASSERT_EQ(window_, form_->hwnd());
  }

  HWND Control(const char* name) {
    HWND hwnd = form_->Control(name);
    EXPECT_NE(hwnd, nullptr) << name;
    return hwnd;
  }
  std::string Text(const char* name) {
    HWND hwnd = Control(name);
    wchar_t text[1024] = {};
    SendMessageW(hwnd, WM_GETTEXT, std::size(text), reinterpret_cast<LPARAM>(text));
    return Narrow(text);
  }
  void Type(const char* name, const std::string& text) {
    SendMessageW(Control(name), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Wide(text).c_str()));
  }
  void Click(const char* name) { SendMessageW(Control(name), BM_CLICK, 0, 0); }
  bool Checked(const char* name) {
    return SendMessageW(Control(name), BM_GETCHECK, 0, 0) == BST_CHECKED;
  }
  // Chooses entry `index` of a combo box or list box and tells the window,
  // as the control does for a user's choice.
  void Choose(const char* name, int index) {
    HWND hwnd = Control(name);
    wchar_t cls[32] = {};
    GetClassNameW(hwnd, cls, 32);
    const bool list = std::wstring(cls) == L"ListBox";
    SendMessageW(hwnd, list ? LB_SETCURSEL : CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    SendMessageW(window_, WM_COMMAND,
                 MAKEWPARAM(form_->CommandId(name), list ? LBN_SELCHANGE : CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(hwnd));
  }
  int Chosen(const char* name) {
    HWND hwnd = Control(name);
    wchar_t cls[32] = {};
    GetClassNameW(hwnd, cls, 32);
    const bool list = std::wstring(cls) == L"ListBox";
    return static_cast<int>(SendMessageW(hwnd, list ? LB_GETCURSEL : CB_GETCURSEL, 0, 0));
  }
  std::vector<std::string> Items(const char* name) {
    HWND hwnd = Control(name);
    std::vector<std::string> items;
    const LRESULT n = SendMessageW(hwnd, LB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
      wchar_t text[512] = {};
      SendMessageW(hwnd, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
      items.push_back(Narrow(text));
    }
    return items;
  }
  bool Shown(const char* name) {
    return (GetWindowLongW(Control(name), GWL_STYLE) & WS_VISIBLE) != 0;
  }
  bool Enabled(const char* name) { return IsWindowEnabled(Control(name)) != FALSE; }
  void Menu(const char* name) {
    SendMessageW(window_, WM_COMMAND, MAKEWPARAM(form_->CommandId(name), 0), 0);
  }
  // Closes the window as its close box does, and waits until it has gone.
  void CloseWindow() {
    SendMessageW(window_, WM_SYSCOMMAND, SC_CLOSE, 0);
    ASSERT_TRUE(PumpUntil([&] { return !IsWindow(window_); }));
  }

  // The controls whose place is not the form's at `dpi` (a combo box's
  // height is its edit field's, which the control sets from its font), one
  // line each; empty when all are in place.
  std::string Misplaced(int dpi) {
    std::ostringstream out;
    for (const FormControl& c : kFormControls) {
      const window::FormPlace want =
          window::ScalePlace({c.rect.x, c.rect.y, c.rect.width, c.rect.height}, dpi);
      window::FormPlace got = PlaceOf(Control(c.name));
      if (c.kind == ControlKind::kComboBox) got.height = want.height;
      if (!(got == want)) {
        out << c.name << " at " << got.x << "," << got.y << " " << got.width << "x" << got.height
            << ", not " << want.x << "," << want.y << " " << want.width << "x" << want.height
            << "\n";
      }
    }
    return out.str();
  }

  // Every control's text fits the control, measured in the control's own
  // font as the system draws it: a label on its lines, a check box or radio
  // button beside its box, a button or group box within its edges. The
  // texts that do not, one line each.
  std::string Unfitting() {
    std::ostringstream out;
    HDC dc = GetDC(window_);
    for (const FormControl& c : kFormControls) {
      HWND hwnd = Control(c.name);
      const int length = GetWindowTextLengthW(hwnd);
      if (length == 0 || c.kind == ControlKind::kPanel || c.kind == ControlKind::kListBox ||
          c.kind == ControlKind::kComboBox) {
        continue;
      }
      std::wstring text(static_cast<size_t>(length) + 1, L'\0');
      text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), length + 1)));
      RECT client;
      GetClientRect(hwnd, &client);
      // What the control's own drawing takes from its width.
      int frame = 0;
      switch (c.kind) {
        case ControlKind::kCheckBox:
        case ControlKind::kRadioButton:
          frame = GetSystemMetrics(SM_CXMENUCHECK) + 4;
          break;
        case ControlKind::kButton:
        case ControlKind::kGroupBox:
          frame = 8;
          break;
        case ControlKind::kEdit: {
          const LRESULT margins = SendMessageW(hwnd, EM_GETMARGINS, 0, 0);
          frame = LOWORD(margins) + HIWORD(margins) + 2;
          break;
        }
        default:
          break;
      }
      const HGDIOBJ old =
          SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(hwnd, WM_GETFONT, 0, 0)));
      RECT need{0, 0, client.right - frame, 0};
      DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &need,
                DT_CALCRECT | DT_NOPREFIX | (c.word_wrap ? DT_WORDBREAK : DT_SINGLELINE));
      SelectObject(dc, old);
      if (need.right > client.right - frame) {
        out << c.name << ": needs " << need.right + frame << " wide, has " << client.right << "\n";
      }
      if (c.word_wrap && need.bottom > client.bottom) {
        out << c.name << ": needs " << need.bottom << " high, has " << client.bottom << "\n";
      }
    }
    ReleaseDC(window_, dc);
    return out.str();
  }

  struct Dialog {
    std::string title, file_name, filter_name, pattern, extension, folder;
    bool operator==(const Dialog&) const = default;
  };

  std::string key_;
  std::function<std::vector<std::string>()> ports_ = [] {
    return std::vector<std::string>{"COM3", "COM4", "COM7"};
  };
  std::shared_ptr<const ServiceControl> service_;
  bool with_tools_ = false;
  std::unique_ptr<MainForm> form_;
  HWND window_ = nullptr;
  std::vector<Message> messages_;
  std::vector<Dialog> dialogs_;
  std::string save_answer_;
};

TEST_F(MainWindowWinTest, FrameMenusAndTheLayoutOfTheForm) {
  ASSERT_TRUE(kDpiAwareness);
  Open();
  // The window is laid out for the screen's density: the one the run set,
  // as the system tells it.
  const int dpi = form_->dpi();
  HDC screen = GetDC(window_);
  EXPECT_EQ(dpi, GetDeviceCaps(screen, LOGPIXELSY));
  ReleaseDC(window_, screen);
  if (ExpectedDpi() != 0) {
    EXPECT_EQ(dpi, ExpectedDpi());
  }
  RECT client;
  GetClientRect(window_, &client);
  EXPECT_EQ(client.right, window::ScaleToDpi(kFormWidth, dpi));
  EXPECT_EQ(client.bottom, window::ScaleToDpi(kFormHeight, dpi));
  const LONG style = GetWindowLongW(window_, GWL_STYLE);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME);
  // The task bar's button is the unowned window's that owns this one: it
  // carries the application's title.
  HWND application = GetWindow(window_, GW_OWNER);
  ASSERT_NE(application, nullptr);
  EXPECT_EQ(GetWindow(application, GW_OWNER), nullptr);
  EXPECT_TRUE(IsWindowVisible(application));
  EXPECT_FALSE(GetWindowLongW(application, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
  EXPECT_FALSE(GetWindowLongW(window_, GWL_EXSTYLE) & WS_EX_APPWINDOW);
  wchar_t application_title[64] = {};
  GetWindowTextW(application, application_title, 64);
  EXPECT_EQ(std::wstring(application_title), L"Конфигурация сторожевого таймера");
  // Places from the Designer form's table at the window's density, in the
  // panel's coordinates.
  EXPECT_EQ(Misplaced(dpi), "");
  // Tahoma 8 on every control.
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(Control("bt_save"), WM_GETFONT, 0, 0)),
             sizeof font, &font);
  EXPECT_EQ(std::wstring(font.lfFaceName), L"Tahoma");
  EXPECT_EQ(font.lfHeight, window::FontHeightAt(8, dpi));
  EXPECT_EQ(Text("bt_save"), "Сохранить настройки");
  // No page chosen at start, and the first panel shown.
  EXPECT_EQ(Chosen("lb_pages"), -1);
  EXPECT_TRUE(Shown("pn_alg_params"));
  // Without "/em" the bar holds two menus.
  EXPECT_EQ(GetMenuItemCount(GetMenu(window_)), 2);
  wchar_t text[64] = {};
  GetMenuStringW(GetMenu(window_), 1, text, 64, MF_BYPOSITION);
  EXPECT_EQ(std::wstring(text), L"Справка");
}

// Every control's text fits the control at the screen's density (the runs
// at_dpi.sh makes: 96, 144 and 192 dpi).
TEST_F(MainWindowWinTest, EveryTextFitsItsControl) {
  Open({"vyr_lumo_config", "/em"});
  if (ExpectedDpi() != 0) {
    EXPECT_EQ(form_->dpi(), ExpectedDpi());
  }
  EXPECT_EQ(Unfitting(), "") << "at " << form_->dpi() << " dpi";
}

// Moved to a monitor of another density, the window lays itself out anew:
// its frame where the system suggests, the client area, every control's
// place and the font scaled to it, every text still fitting; and back.
TEST_F(MainWindowWinTest, FollowsTheDpiOfItsMonitor) {
  Open({"vyr_lumo_config", "/em"});
  const int first = form_->dpi();
  // A wrapping list with entries, whose heights follow the font.
  Choose("lb_pages", 1);
  for (int dpi : {first == 192 ? 144 : 192, 120, first}) {
    RECT suggested;
    GetWindowRect(window_, &suggested);
    OffsetRect(&suggested, 10, 5);
    SendMessageW(window_, 0x02E0 /* WM_DPICHANGED */, MAKEWPARAM(dpi, dpi),
                 reinterpret_cast<LPARAM>(&suggested));
    EXPECT_EQ(form_->dpi(), dpi);
    RECT frame, client;
    GetWindowRect(window_, &frame);
    EXPECT_EQ(frame.left, suggested.left) << dpi;
    EXPECT_EQ(frame.top, suggested.top) << dpi;
    GetClientRect(window_, &client);
    EXPECT_EQ(client.right, window::ScaleToDpi(kFormWidth, dpi)) << dpi;
    EXPECT_EQ(client.bottom, window::ScaleToDpi(kFormHeight, dpi)) << dpi;
    EXPECT_EQ(Misplaced(dpi), "") << "at " << dpi << " dpi";
    for (const char* name : {"bt_save", "lb_pages", "ed_check_addr_new", "cb_vyr_com_port"}) {
      LOGFONTW font{};
      GetObjectW(reinterpret_cast<HFONT>(SendMessageW(Control(name), WM_GETFONT, 0, 0)),
                 sizeof font, &font);
      EXPECT_EQ(font.lfHeight, window::FontHeightAt(8, dpi)) << name << " at " << dpi;
    }
    EXPECT_EQ(Unfitting(), "") << "at " << dpi << " dpi";
    // The pages' entries as high as a line of the font at least.
    TEXTMETRICW metrics{};
    HDC dc = GetDC(window_);
    const HGDIOBJ old = SelectObject(
        dc, reinterpret_cast<HGDIOBJ>(SendMessageW(Control("lb_pages"), WM_GETFONT, 0, 0)));
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    ReleaseDC(window_, dc);
    EXPECT_GE(SendMessageW(Control("lb_pages"), LB_GETITEMHEIGHT, 0, 0), metrics.tmHeight) << dpi;
  }
}

// What the shipped program's manifest declares: per-monitor awareness (v2
// where the system has it, and the older form for systems before it) and
// the common controls of version 6.
TEST(ProgramManifest, PerMonitorAwareWithTheCommonControlsOfVersion6) {
  const std::wstring program = Wide(VYR_BIN_DIR "\\vyr_lumo_config.exe");
  HMODULE module = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << Narrow(program);
  HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  const auto* data = static_cast<const char*>(LockResource(LoadResource(module, found)));
  const std::string manifest(data, SizeofResource(module, found));
  FreeLibrary(module);
  // Each declaration as a whole element, so that a value moved to another
  // element, or a comment, does not count.
  for (const char* part : {">PerMonitorV2, PerMonitor</dpiAwareness>", ">true/pm</dpiAware>",
                           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "<requestedExecutionLevel level=\"requireAdministrator\""}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part << "\n" << manifest;
  }
}

// How much darker than the background (the sum of red, green and blue) a
// pixel of text is: a grayed text's light shadow and the faintest shades at
// the glyphs' edges are not ink.
constexpr int kInkContrast = 3 * 32;

// The columns of a line of text's ink in the 32-bit pixels `bits` (w by h,
// top-down) on background `back`, inside a margin of `edge`: from the first
// column after the last gap wider than `gap` (which leaves out a check
// box's box) to the last column. {0, -1} without ink.
std::pair<int, int> TextInk(const void* bits, int w, int h, COLORREF back, int edge, int gap) {
  const int back_sum = GetRValue(back) + GetGValue(back) + GetBValue(back);
  const auto* pixels = static_cast<const DWORD*>(bits);
  std::pair<int, int> ink{0, -1};
  int blank = 0;
  for (int x = edge; x < w - edge; ++x) {
    bool any = false;
    for (int y = edge; y < h - edge && !any; ++y) {
      const DWORD p = pixels[y * w + x];
      any = static_cast<int>(((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF)) + kInkContrast <
            back_sum;
    }
    if (!any) {
      ++blank;
      continue;
    }
    if (ink.second < 0 || blank > gap) ink.first = x;
    ink.second = x;
    blank = 0;
  }
  return ink;
}

// A 32-bit top-down DIB section selected into a memory DC.
struct Canvas {
  Canvas(HDC like, int width, int height) : w(width), h(height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = w;
    info.bmiHeader.biHeight = -h;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dc = CreateCompatibleDC(like);
    bitmap = CreateDIBSection(like, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    old = SelectObject(dc, bitmap);
  }
  ~Canvas() {
    SelectObject(dc, old);
    DeleteObject(bitmap);
    DeleteDC(dc);
  }
  int w, h;
  HDC dc;
  HBITMAP bitmap;
  HGDIOBJ old;
  void* bits = nullptr;
};

// The check boxes and the button on the page of the board's times are
// disabled without a board. Their grayed texts are drawn whole: as wide as
// the text drawn in one piece with the control's font, unsmoothed as the
// grayed drawing goes through a one-bit mask.
TEST_F(MainWindowWinTest, DisabledTextsDrawWhole) {
  Open();
  Choose("lb_pages", 5);
  UpdateWindow(window_);
  int seen = 0;
  for (const FormControl& c : kFormControls) {
    if (std::string_view(c.parent) != "pn_other_params" ||
        (c.kind != ControlKind::kCheckBox && c.kind != ControlKind::kButton)) {
      continue;
    }
    ++seen;
    HWND hwnd = Control(c.name);
    ASSERT_FALSE(IsWindowEnabled(hwnd)) << c.name;
    const int length = GetWindowTextLengthW(hwnd);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), length + 1)));
    RECT client;
    GetClientRect(hwnd, &client);
    HDC dc = GetDC(hwnd);
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HGDIOBJ>(SendMessageW(hwnd, WM_GETFONT, 0, 0)), sizeof font, &font);
    font.lfQuality = NONANTIALIASED_QUALITY;
    HFONT plain = CreateFontIndirectW(&font);
    const HGDIOBJ old_font = SelectObject(dc, plain);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SIZE extent{};
    GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
    SelectObject(dc, old_font);
    // The control as it stands on the screen.
    Canvas shown(dc, client.right, client.bottom);
    BitBlt(shown.dc, 0, 0, shown.w, shown.h, dc, 0, 0, SRCCOPY);
    // The text alone, with room to spare.
    Canvas whole(dc, extent.cx + 4 * metrics.tmAveCharWidth, extent.cy + 4);
    PatBlt(whole.dc, 0, 0, whole.w, whole.h, WHITENESS);
    SelectObject(whole.dc, plain);
    SetBkMode(whole.dc, TRANSPARENT);
    TextOutW(whole.dc, metrics.tmAveCharWidth, 2, text.c_str(), static_cast<int>(text.size()));
    SelectObject(whole.dc, GetStockObject(SYSTEM_FONT));
    GdiFlush();
    ReleaseDC(hwnd, dc);
    DeleteObject(plain);
    const auto drawn = TextInk(shown.bits, shown.w, shown.h, GetSysColor(COLOR_BTNFACE),
                               GetSystemMetrics(SM_CXEDGE) + 1, metrics.tmAveCharWidth);
    const auto alone =
        TextInk(whole.bits, whole.w, whole.h, RGB(255, 255, 255), 0, metrics.tmAveCharWidth);
    ASSERT_GT(alone.second, alone.first) << c.name;
    EXPECT_GE(drawn.second - drawn.first, alone.second - alone.first)
        << c.name << ": the grayed text's ink spans " << drawn.first << " to " << drawn.second
        << ", the text's " << alone.second - alone.first + 1 << " columns";
  }
  EXPECT_EQ(seen, 3);
}

TEST_F(MainWindowWinTest, TestMenuOnlyWithTheExactSwitch) {
  const struct {
    std::vector<std::string> args;
    int menus;
  } cases[] = {
      // The switch's rules are the logic's; here the bar follows them.
      {{"vyr_lumo_config", "x", "/em"}, 3},
      {{"vyr_lumo_config"}, 2},
  };
  for (const auto& c : cases) {
    Open(c.args);
    EXPECT_EQ(GetMenuItemCount(GetMenu(window_)), c.menus) << c.args.back();
    form_.reset();
  }
}

TEST_F(MainWindowWinTest, LoadsTheSettingsFromTheRegistry) {
  {
    SettingsStore s = Store();
    s.WriteInteger("connection_need_dial", 1);
    s.WriteText("connection_name", "Не из списка");
    s.WriteInteger("wait_time_after_start_s", 90);
    s.WriteInteger("check_ok_period_s", 600);
    s.WriteInteger("check_wait_resp_s", 45);
    s.WriteInteger("reset_comp", 1);
    s.WriteText("log_file_path", "d:\\журнал.txt");
    s.WriteText("vyr_com_port", "COM4");
    s.WriteInteger("check_addr_count", 3);
    s.WriteText("check_addr_0", "ICMP - 192.0.2.1");
    s.WriteText("check_addr_2", "HTTP - example.org");
  }
  Open();
  EXPECT_EQ(Chosen("cb_connection_need_dial"), 0);
  EXPECT_TRUE(Shown("cb_connection_name"));
  EXPECT_FALSE(Shown("ed_wait_time_after_start_m"));
  EXPECT_EQ(Text("cb_connection_name"), "Не из списка");
  EXPECT_EQ(Text("ed_wait_time_after_start_m"), "1");
  EXPECT_EQ(Text("ed_check_ok_period_m"), "10");
  EXPECT_EQ(Text("ed_check_wait_resp_s"), "45");
  EXPECT_TRUE(Checked("cb_reset_comp"));
  EXPECT_FALSE(Checked("cb_reset_modem"));
  EXPECT_EQ(Text("ed_log_file_path"), "d:\\журнал.txt");
  EXPECT_EQ(Chosen("cb_vyr_com_port"), 1);
  EXPECT_EQ(Items("lb_check_addr_list"),
            (std::vector<std::string>{"ICMP - 192.0.2.1", "HTTP - example.org"}));
  // The choice switches the rows back.
  Choose("cb_connection_need_dial", 1);
  EXPECT_FALSE(Shown("cb_connection_name"));
  EXPECT_TRUE(Shown("ed_wait_time_after_start_m"));
}

TEST_F(MainWindowWinTest, SaveWritesEveryValueAsEntered) {
  Store().WriteInteger("life_beakon_period_ms", 20000);
  Open();
  Choose("cb_connection_need_dial", 1);
  Type("ed_wait_time_after_start_m", "2");
  Type("ed_check_ok_period_m", "4");
  Type("ed_check_wait_resp_s", "30");
  Type("ed_check_fail_period_m", "-3");
  Type("ed_check_fail_loop_count", "0");
  Click("cb_reset_modem");
  Type("ed_check_fail_loop_count_before_reset_comp", " 7 ");
  Type("ed_log_file_path", "c:\\logs\\журнал.txt");
  Type("ed_log_file_max_size", "2048");
  Type("ed_program_ctrl_process_name", "kiosk.exe");
  Type("ed_program_ctrl_command_line", "c:\\kiosk\\kiosk.exe /a \"b\"");
  Choose("cb_vyr_com_port", 2);
  Type("ed_check_addr_new", "example.org");
  Click("rb_check_proto_http");
  Click("bt_check_addr_add");
  Click("bt_save");
  EXPECT_TRUE(messages_.empty());

  EXPECT_EQ(StoredInt("connection_need_dial"), 0);
  EXPECT_EQ(StoredText("connection_name"), "");
  EXPECT_EQ(StoredInt("wait_time_after_start_s"), 120);
  EXPECT_EQ(StoredInt("check_ok_period_s"), 240);
  EXPECT_EQ(StoredInt("check_wait_resp_s"), 30);
  EXPECT_EQ(StoredInt("check_fail_period_s"), -180);
  EXPECT_EQ(StoredInt("check_fail_loop_count"), 0);
  EXPECT_EQ(StoredInt("reset_modem"), 1);
  EXPECT_EQ(StoredInt("reset_comp"), 0);
  EXPECT_EQ(StoredInt("check_fail_loop_count_before_reset_comp"), 7);
  EXPECT_EQ(StoredText("log_file_path"), "c:\\logs\\журнал.txt");
  EXPECT_EQ(StoredInt("log_file_max_size"), 2048);
  EXPECT_EQ(StoredText("program_ctrl_process_name"), "kiosk.exe");
  EXPECT_EQ(StoredText("program_ctrl_command_line"), "c:\\kiosk\\kiosk.exe /a \"b\"");
  EXPECT_EQ(StoredText("vyr_com_port"), "COM7");
  EXPECT_EQ(StoredInt("check_addr_count"), 2);
  EXPECT_EQ(StoredText("check_addr_1"), "HTTP - example.org");
  // The board page's value is not the save's.
  EXPECT_EQ(StoredInt("life_beakon_period_ms"), 20000);

  // Loads back as entered.
  form_.reset();
  Open();
  EXPECT_EQ(Text("ed_check_fail_period_m"), "-3");
  EXPECT_EQ(Chosen("cb_vyr_com_port"), 2);
  EXPECT_EQ(Items("lb_check_addr_list").size(), 2u);
}

// A refused entry's box comes through the seam with the logic's words (its
// rules are the logic's).
TEST_F(MainWindowWinTest, RefusedEntryIsToldThroughTheSeam) {
  Store().WriteInteger("check_ok_period_s", 120);
  Open();
  Type("ed_check_ok_period_m", "-5");
  Click("bt_save");
  EXPECT_EQ(messages_,
            (std::vector<Message>{{Message::Icon::kNone, "Ошибка",
                                   "Значение периода проверки связи должно быть больше 0."}}));
  EXPECT_EQ(StoredInt("check_ok_period_s"), 120);
}

TEST_F(MainWindowWinTest, PageSwitchShowsOnePanel) {
  Open();
  const char* panels[] = {"pn_alg_params", "pn_serv_addr",       "pn_port_params",
                          "pn_log_params", "pn_program_control", "pn_other_params"};
  // The switch's rules are the logic's; here the panels follow a choice.
  for (int page : {5, 0}) {
    Choose("lb_pages", page);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Shown(panels[i]), i == page) << page << " " << i;
  }
  Choose("lb_pages", 5);
  EXPECT_FALSE(Enabled("ed_oth_params_vyr_period"));
  EXPECT_FALSE(Enabled("bt_oth_params_save"));
  EXPECT_TRUE(Enabled("lb_oth_params_stat"));
}

TEST_F(MainWindowWinTest, AboutBoxAndLogFileDialogThroughTheSeams) {
  Open();
  Menu("N4");
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].caption, "О программе");
  EXPECT_EQ(messages_[0].icon, Message::Icon::kInformation);
  EXPECT_EQ(
      messages_[0].text.rfind("Конфигурация сторожевого таймера VYR Lumo\n\nВерсия A0.7\n\n", 0),
      0u)
      << messages_[0].text;

  Type("ed_log_file_path", "typed");
  Click("bt_log_file_path");  // cancelled: nothing changes
  EXPECT_EQ(Text("ed_log_file_path"), "typed");
  save_answer_ = "c:\\logs\\vyr.txt";
  Click("bt_log_file_path");
  EXPECT_EQ(Text("ed_log_file_path"), "c:\\logs\\vyr.txt");
  Click("bt_log_file_path");  // proposes the last choice
  const Dialog first{"Путь к файлу журнала", "vyr_log.txt", "Text", "*.txt", "txt", "c:\\"};
  Dialog last = first;
  last.file_name = "c:\\logs\\vyr.txt";
  EXPECT_EQ(dialogs_, (std::vector<Dialog>{first, first, last}));
}

TEST_F(MainWindowWinTest, ServiceStoppedWhileShownAndStartedAtClose) {
  test::InstalledTestService service;
  std::string why;
  ASSERT_TRUE(service.Install("vyr_cfg_window_svc", "", &why)) << why;
  service_ = std::make_shared<ServiceControl>("vyr_cfg_window_svc");

  ASSERT_TRUE(service.StartAndWaitRunning());
  Open();
  EXPECT_TRUE(PumpUntil([&] { return service.State() == SERVICE_STOPPED; }));
  CloseWindow();
  EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_RUNNING)) << service.Events();
  EXPECT_TRUE(form_->logic().service_stopped_by_config())
      << service.Events() << form_->logic().service_stop_error();
  EXPECT_TRUE(messages_.empty());
  form_.reset();

  // Stopped when the window opens: not started at close.
  ASSERT_TRUE(ServiceControl("vyr_cfg_window_svc").StopAndWait(ServiceControl::PlainSleep));
  Open();
  CloseWindow();
  EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_FALSE(form_->logic().service_stopped_by_config());
}

// A wait shows the box with its text once it has lasted, over a window that
// takes no input meanwhile, and goes at its end.
TEST_F(MainWindowWinTest, BusyWindowShowsItsBoxAfterTheDelay) {
  Open();
  form_->ShowBusy("Ожидание остановки службы vyr_lumo_service…");
  EXPECT_FALSE(IsWindowEnabled(window_));
  EXPECT_EQ(form_->busy_box(), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return form_->busy_box() != nullptr; }));
  HWND box = form_->busy_box();
  EXPECT_TRUE(IsWindowVisible(box));
  EXPECT_EQ(GetWindow(box, GW_OWNER), window_);
  wchar_t title[64] = {};
  GetWindowTextW(box, title, 64);
  EXPECT_EQ(std::wstring(title), L"Конфигурация сторожевого таймера");
  auto shown = [&] {
    wchar_t text[128] = {};
    GetWindowTextW(GetWindow(box, GW_CHILD), text, 128);
    return Narrow(text);
  };
  EXPECT_EQ(shown(), "Ожидание остановки службы vyr_lumo_service…");
  form_->ShowBusy("Запуск службы vyr_lumo_service…");
  EXPECT_EQ(shown(), "Запуск службы vyr_lumo_service…");
  form_->EndBusy();
  EXPECT_FALSE(IsWindow(box));
  EXPECT_EQ(form_->busy_box(), nullptr);
  EXPECT_TRUE(IsWindowEnabled(window_));
}

// A logoff or a shutdown with the window open: the service it stopped runs
// again by the time the window has answered the end of the session, which
// may end the process at once; an end called off changes nothing.
TEST_F(MainWindowWinTest, EndOfTheSessionStartsTheStoppedServiceAgain) {
  test::InstalledTestService service;
  std::string why;
  ASSERT_TRUE(service.Install("vyr_cfg_session_svc", "", &why)) << why;
  service_ = std::make_shared<ServiceControl>("vyr_cfg_session_svc");
  ASSERT_TRUE(service.StartAndWaitRunning());
  Open();
  ASSERT_TRUE(PumpUntil([&] { return service.State() == SERVICE_STOPPED; }));

  EXPECT_EQ(SendMessageW(window_, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  SendMessageW(window_, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
  EXPECT_TRUE(IsWindow(window_));
  EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_STOPPED));

  EXPECT_EQ(SendMessageW(window_, WM_QUERYENDSESSION, 0, 0), TRUE);
  SendMessageW(window_, WM_ENDSESSION, TRUE, 0);
  EXPECT_EQ(service.State(), static_cast<DWORD>(SERVICE_RUNNING)) << service.Events();
  EXPECT_TRUE(messages_.empty());
  EXPECT_TRUE(PumpUntil([&] { return !IsWindow(window_); }));
}

TEST_F(MainWindowWinTest, DevicePageReadsTheSimulatedBoardAndWritesIt) {
  const char* port = std::getenv("VYR_TEST_PORT");
  if (port == nullptr) GTEST_SKIP() << "no simulated board (run through tests/win/with_sim.sh)";
  ports_ = [] { return ListPorts(); };
  with_tools_ = true;
  Open({"vyr_lumo_config", "/em"});
  const std::vector<std::string> listed = ListPorts();
  const auto at = std::find(listed.begin(), listed.end(), port);
  ASSERT_NE(at, listed.end());
  Choose("cb_vyr_com_port", static_cast<int>(at - listed.begin()));
  Choose("lb_pages", 5);
  // Connecting first, then the board's values once it has been read.
  ASSERT_TRUE(PumpUntil([&] { return Enabled("bt_oth_params_save"); }))
      << Text("lb_oth_params_stat");
  EXPECT_EQ(Text("lb_oth_params_stat"), "");
  EXPECT_NE(Text("ed_oth_params_vyr_period"), "-");
  EXPECT_TRUE(Enabled("ed_oth_params_vyr_period"));

  // A write: the life period first (a third of 90 s), then the board.
  Type("ed_oth_params_vyr_period", "90");
  Type("ed_oth_params_pc_reset_width", "7651");
  Click("bt_oth_params_save");
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0], (Message{Message::Icon::kError, "Error",
                                   "Параметр \"Длительность сигнала сброса ПК\" выходит за "
                                   "пределы допустимого диапазона."}));
  Type("ed_oth_params_pc_reset_width", "450");
  Click("bt_oth_params_save");
  EXPECT_EQ(messages_.size(), 1u);
  EXPECT_EQ(StoredInt("life_beakon_period_ms"), 30000);
  // Read back on the next visit of the page.
  ASSERT_TRUE(PumpUntil([&] { return Enabled("bt_oth_params_save"); }));
  Choose("lb_pages", 0);
  Choose("lb_pages", 5);
  ASSERT_TRUE(PumpUntil([&] { return Text("ed_oth_params_vyr_period") == "90"; }))
      << Text("ed_oth_params_vyr_period") << " " << Text("lb_oth_params_stat");
  EXPECT_EQ(Text("ed_oth_params_pc_reset_width"), "450");
  Choose("lb_pages", 2);
}

// The simulated board's reports are all noise meanwhile: the page shows none
// of them and the write stays disabled.
TEST_F(MainWindowWinTest, DevicePageOfABoardWhoseReadsDisagree) {
  const char* port = std::getenv("VYR_TEST_PORT");
  const char* control = std::getenv("VYR_TEST_SIM_CONTROL");
  if (port == nullptr || control == nullptr)
    GTEST_SKIP() << "no simulated board (run through tests/win/with_sim.sh)";
  auto tell_board = [control](const char* command) {
    std::ofstream(control, std::ios::app) << command << "\n";
  };
  tell_board("noisy-reads 1");
  const std::shared_ptr<void> clean_again(nullptr, [&](void*) { tell_board("noisy-reads 0"); });
  ports_ = [] { return ListPorts(); };
  with_tools_ = true;
  Open();
  const std::vector<std::string> listed = ListPorts();
  const auto at = std::find(listed.begin(), listed.end(), port);
  ASSERT_NE(at, listed.end());
  Choose("cb_vyr_com_port", static_cast<int>(at - listed.begin()));
  Choose("lb_pages", 5);
  const std::string disagree =
      std::string("Ответы сторожевого таймера на порту ") + port + " не совпадают";
  ASSERT_TRUE(PumpUntil([&] { return Text("lb_oth_params_stat") == disagree; }))
      << Text("lb_oth_params_stat") << " " << Text("ed_oth_params_vyr_period");
  EXPECT_FALSE(Enabled("bt_oth_params_save"));
  EXPECT_FALSE(Enabled("ed_oth_params_vyr_period"));
  EXPECT_EQ(Text("ed_oth_params_vyr_period"), "");
  Choose("lb_pages", 2);
}

}  // namespace
}  // namespace vyr::win
