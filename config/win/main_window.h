// The configuration window's Win32 face: the window, its page panels,
// controls and menus made from the control table of the Designer form, in
// Tahoma 8, with Russian texts through the UTF-16 interfaces. What the window
// does is MainWindowLogic's; this class implements its view over the Win32
// controls (found by their object names) and hands each control's
// notification to the logic's handler.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/logic/form_scale.h"
#include "config/logic/main_window.h"
#include "config/logic/window_view.h"
#include "platform/win/wide_text.h"

namespace vyr::win {

/// The window class of the configuration window (FindWindow finds it).
inline constexpr const wchar_t* kMainWindowClass = L"vyr_lumo_config_mainform";
/// The window class of the application's window: no size, the owner of the
/// configuration window, and the one the task bar shows, with the
/// application's title.
inline constexpr const wchar_t* kApplicationWindowClass = L"vyr_lumo_config_application";
/// The window class of the box a wait shows over the window (ShowBusy).
inline constexpr const wchar_t* kBusyWindowClass = L"vyr_lumo_config_wait";

/// The dialogs the window shows; tests answer them in place of a user.
struct DialogSeams {
  /// Shows a message box owned by `owner` and returns when it is closed.
  std::function<void(HWND owner, const window::Message& message)> show_message;
  /// Runs the save dialog; true with the chosen path in *chosen on OK.
  std::function<bool(HWND owner, const window::SaveDialog& dialog, const std::string& folder,
                     std::string* chosen)>
      save_dialog;
};

/// The system's dialogs: MessageBoxW with the message's icon and one OK
/// button; GetSaveFileNameW.
DialogSeams SystemDialogs();

class MainForm : public window::WindowView {
 public:
  MainForm(window::WindowServices services, DialogSeams dialogs);
  ~MainForm() override;
  MainForm(const MainForm&) = delete;
  MainForm& operator=(const MainForm&) = delete;

  /// Makes the window (hidden) and its controls and fills them
  /// (FormCreate). False when the system refused a window.
  bool Create();
  /// Shows the window; the first time also runs FormShow (the daemon's
  /// stop in the background). Its close (the logic's FormClose) starts the
  /// daemon again if this window stopped it, the window busy meanwhile but
  /// its thread handling messages, and the window goes when that is over.
  /// The end of the session (WM_ENDSESSION) while it is open does the same
  /// on the window's thread before its handler returns.
  void Show(int show_command = SW_SHOWNORMAL);

  HWND hwnd() const { return hwnd_; }
  /// The pixel density the window is laid out for: its monitor's (the
  /// program declares per-monitor awareness), else the system's. The
  /// controls' places and the font are the form's scaled to it, and follow
  /// a move to a monitor of another density (WM_DPICHANGED).
  int dpi() const { return dpi_; }
  /// The application's window, which owns hwnd().
  HWND application_hwnd() const { return application_hwnd_; }
  /// The control or panel named `name`; null for none.
  HWND Control(std::string_view name) const;
  /// The command identifier of a control (its notifications carry it) or
  /// of a menu item; 0 for none.
  int CommandId(std::string_view name) const;
  /// The top-level menu named `name` (a submenu of the bar), or null.
  HMENU Menu(std::string_view name) const;
  window::MainWindowLogic& logic() { return logic_; }

  /// Runs the thread's message loop until the window has been destroyed;
  /// returns the WM_QUIT code.
  static int RunMessageLoop();

  // WindowView.
  std::string Text(std::string_view name) const override;
  void SetText(std::string_view name, const std::string& text) override;
  bool Checked(std::string_view name) const override;
  void SetChecked(std::string_view name, bool checked) override;
  void SetEnabled(std::string_view name, bool enabled) override;
  void SetVisible(std::string_view name, bool visible) override;
  bool Visible(std::string_view name) const override;
  std::vector<std::string> Items(std::string_view name) const override;
  void SetItems(std::string_view name, const std::vector<std::string>& items) override;
  void AddItem(std::string_view name, const std::string& item) override;
  void RemoveItem(std::string_view name, int index) override;
  int CurrentIndex(std::string_view name) const override;
  void SetCurrentIndex(std::string_view name, int index) override;
  void ShowMessage(const window::Message& message) override;
  bool RunSaveDialog(const window::SaveDialog& dialog, std::string* chosen) override;
  void ProcessEvents() override;
  void ShowBusy(const std::string& text) override;
  void EndBusy() override;
  void Post(std::function<void()> call) override;
  void Close() override;

  /// The box of a wait (ShowBusy) once shown; null otherwise.
  HWND busy_box() const { return busy_box_; }

 private:
  struct Made {
    HWND hwnd;
    int kind;  // ControlKind
    int id;
  };
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM w, LPARAM l);
  static LRESULT CALLBACK PanelProc(HWND hwnd, UINT message, WPARAM w, LPARAM l);
  static LRESULT CALLBACK ApplicationProc(HWND hwnd, UINT message, WPARAM w, LPARAM l);
  LRESULT Handle(UINT message, WPARAM w, LPARAM l);
  // The window's end, by its close or by the end of the session: once, the
  // service this window stopped started again (FormClose), then the window
  // destroyed. `tell_user`: a restart that went wrong is shown.
  void End(bool tell_user);
  void MakeControls();
  // The window's frame for a client area of the form's size at dpi_, with
  // its top left corner at x, y.
  void FitFrame(int x, int y);
  // Everything laid out again for `dpi`: the font, each control's place,
  // the heights of the entries of wrapping lists, the frame (at the place
  // the system suggests, where it does).
  void ChangeDpi(int dpi, const RECT* suggested);
  int Scaled(int form_pixels) const { return window::ScaleToDpi(form_pixels, dpi_); }
  void MakeMenus();
  void Command(int id, int code);
  void MeasureEntry(MEASUREITEMSTRUCT& item);
  void DrawEntry(const DRAWITEMSTRUCT& item);
  HWND FindListById(int id) const;
  const Made* Find(std::string_view name) const;
  void RunPosted();
  // The box of a wait, shown once it has lasted.
  void MakeBusyBox();

  window::WindowServices services_;
  DialogSeams dialogs_;
  HWND hwnd_ = nullptr;
  HWND application_hwnd_ = nullptr;
  HWND post_target_ = nullptr;  // set before any thread may post
  HFONT font_ = nullptr;
  int dpi_ = window::kFormDpi;
  HMENU menu_bar_ = nullptr;
  std::map<std::string, Made, std::less<>> controls_;
  std::map<int, std::string> names_by_id_;
  std::map<std::string, HMENU, std::less<>> menus_;
  std::map<std::string, int, std::less<>> menu_ids_;
  bool test_menu_shown_ = true;
  bool shown_once_ = false;
  bool closing_ = false;
  // A wait (ShowBusy) under way, its text and its box once shown.
  bool busy_ = false;
  std::wstring busy_text_;
  HWND busy_box_ = nullptr;
  HWND busy_label_ = nullptr;
  std::mutex posted_lock_;
  std::deque<std::function<void()>> posted_;
  window::MainWindowLogic logic_;
};

}  // namespace vyr::win
