// vyr_config_shots.exe OUTPUT_FOLDER: pictures of the Win32 window's six
// pages and its About box, frames included, as BMP files (win_page0.bmp ...
// win_page5.bmp, win_about.bmp), taken from the screen of a running window
// (under Wine: run it on a desktop of Wine's own, which draws the frames;
// config/win/shots.sh does). Sample settings in a registry key of its own,
// deleted again; sample ports and dial-up entries; the service is left
// alone and no board is reached.
#include <windows.h>
// Need the types of windows.h first.
#include <commctrl.h>
#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "config/win/main_window.h"
#include "platform/settings_store.h"

namespace {

// Writes the screen's pixels under `rect` as a 24-bit BMP file.
bool SaveScreen(const RECT& rect, const std::wstring& path) {
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = h;  // bottom-up, as the file keeps it
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(dc, bitmap);
  BitBlt(dc, 0, 0, w, h, screen, rect.left, rect.top, SRCCOPY);
  GdiFlush();
  const DWORD stride = (static_cast<DWORD>(w) * 3 + 3) & ~3u;
  const DWORD size = stride * static_cast<DWORD>(h);
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info.bmiHeader;
  file.bfSize = file.bfOffBits + size;
  bool ok = false;
  if (FILE* f = _wfopen(path.c_str(), L"wb")) {
    ok = fwrite(&file, sizeof file, 1, f) == 1 &&
         fwrite(&info.bmiHeader, sizeof info.bmiHeader, 1, f) == 1 && fwrite(bits, size, 1, f) == 1;
    ok = fclose(f) == 0 && ok;
  }
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return ok;
}

// Lets the window paint what changed.
void Settle(vyr::win::MainForm& form) {
  for (int i = 0; i < 20; ++i) {
    form.ProcessEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

int main() {
  // As the program: the common controls of its manifest's version 6.
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&controls);
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 2) {
    fprintf(stderr, "usage: vyr_config_shots OUTPUT_FOLDER\n");
    return 2;
  }
  const std::wstring folder = std::wstring(argv[1]) + L"\\";
  LocalFree(argv);

  const std::string key = "HKEY_LOCAL_MACHINE\\Software\\Tolvar\\VYR Lumo pictures";
  {
    vyr::SettingsStore store;
    if (!store.OpenOrCreate(key)) return 1;
    store.WriteText("vyr_com_port", "COM3");
    store.WriteInteger("check_addr_count", 2);
    store.WriteText("check_addr_0", "HTTP - detectportal.firefox.com/success.txt");
    store.WriteText("check_addr_1", "ICMP - 192.0.2.1");
    store.WriteInteger("reset_modem", 1);
    store.WriteInteger("reset_comp", 1);
    store.WriteText("log_file_path", "c:\\vyr_log.txt");
    store.WriteText("program_ctrl_process_name", "kiosk.exe");
    store.WriteText("program_ctrl_command_line", "c:\\kiosk\\kiosk.exe /fullscreen");
  }
  vyr::window::WindowServices services;
  services.arguments = {"vyr_lumo_config", "/em"};
  services.settings_path = key;
  services.list_ports = [] { return std::vector<std::string>{"COM1", "COM3", "COM7"}; };
  services.list_dialup_entries = [] { return std::vector<std::string>{"Мобильная связь"}; };
  services.log_folder = "c:\\";
  bool about_saved = false;
  vyr::win::DialogSeams dialogs = vyr::win::SystemDialogs();
  const auto show = dialogs.show_message;
  dialogs.show_message = [&](HWND owner, const vyr::window::Message& m) {
    // The box is taken from the screen once it is up, then closed.
    std::thread shooter([&, caption = vyr::Wide(m.caption)] {
      for (int i = 0; i < 500; ++i) {
        HWND box = FindWindowW(L"#32770", caption.c_str());
        if (box != nullptr && IsWindowVisible(box)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          RECT r;
          GetWindowRect(box, &r);
          about_saved = SaveScreen(r, folder + L"win_about.bmp");
          PostMessageW(box, WM_COMMAND, IDOK, 0);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    show(owner, m);
    shooter.join();
  };

  vyr::win::MainForm form(std::move(services), std::move(dialogs));
  if (!form.Create()) return 1;
  form.Show(SW_SHOWNORMAL);
  SetForegroundWindow(form.hwnd());
  HWND pages = form.Control("lb_pages");
  int failed = 0;
  for (int page = 0; page < 6; ++page) {
    SendMessageW(pages, LB_SETCURSEL, static_cast<WPARAM>(page), 0);
    SendMessageW(form.hwnd(), WM_COMMAND, MAKEWPARAM(form.CommandId("lb_pages"), LBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(pages));
    Settle(form);
    RECT r;
    GetWindowRect(form.hwnd(), &r);
    if (!SaveScreen(r, folder + L"win_page" + std::to_wstring(page) + L".bmp")) ++failed;
  }
  SendMessageW(form.hwnd(), WM_COMMAND, MAKEWPARAM(form.CommandId("N4"), 0), 0);
  if (!about_saved) ++failed;
  DestroyWindow(form.hwnd());
  RegDeleteKeyExA(HKEY_LOCAL_MACHINE, key.substr(key.find('\\') + 1).c_str(), KEY_WOW64_32KEY, 0);
  return failed == 0 ? 0 : 1;
}
