#include "config/win/main_window.h"

#include <commdlg.h>

#include <algorithm>

#include "config/win/mainform_form.h"

namespace vyr::win {

namespace {

constexpr const wchar_t* kPanelClass = L"vyr_lumo_config_panel";
constexpr UINT kPostedMessage = WM_APP + 1;
constexpr UINT_PTR kParamsTimer = 1;
// Shows the box of a wait (ShowBusy) once the wait has lasted.
constexpr UINT_PTR kBusyTimer = 2;
// The client area of that box.
constexpr int kBusyBoxWidth = 320;
constexpr int kBusyBoxHeight = 64;
constexpr int kFirstControlId = 1000;
// The system's message of a new pixel density for the window.
constexpr UINT kDpiChanged = 0x02E0;  // WM_DPICHANGED
constexpr int kFirstMenuId = 2000;
// Room for a combo box's drop-down list below its edit field (form pixels).
constexpr int kDropDownHeight = 160;
// The window's style: a fixed single border with the system menu and
// minimise, no maximise.
constexpr DWORD kFormStyle =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;

// The notifications that reach the logic: control, notification code,
// handler.
struct Route {
  const char* name;
  int code;
  void (window::MainWindowLogic::*handler)();
};
const Route kRoutes[] = {
    {"lb_pages", LBN_SELCHANGE, &window::MainWindowLogic::lb_pagesClick},
    {"bt_save", BN_CLICKED, &window::MainWindowLogic::bt_saveClick},
    {"cb_connection_need_dial", CBN_SELCHANGE,
     &window::MainWindowLogic::cb_connection_need_dialChange},
    {"bt_check_addr_add", BN_CLICKED, &window::MainWindowLogic::bt_check_addr_addClick},
    {"bt_check_addr_del", BN_CLICKED, &window::MainWindowLogic::bt_check_addr_delClick},
    {"bt_log_file_path", BN_CLICKED, &window::MainWindowLogic::bt_log_file_pathClick},
    {"cb_vyr_com_port", CBN_SELCHANGE, &window::MainWindowLogic::cb_vyr_com_portChange},
    {"bt_oth_params_save", BN_CLICKED, &window::MainWindowLogic::bt_oth_params_saveClick},
    {"cb_oth_params_start_timer_after_pwr_on_en", BN_CLICKED,
     &window::MainWindowLogic::cb_oth_params_start_timer_after_pwr_on_enClick},
    {"bt_autosearch_vyr_port", BN_CLICKED, &window::MainWindowLogic::bt_autosearch_vyr_portClick},
    {"N2", 0, &window::MainWindowLogic::N2Click},
    {"N4", 0, &window::MainWindowLogic::N4Click},
};

UINT IconOf(window::Message::Icon icon) {
  switch (icon) {
    case window::Message::Icon::kNone:
      return 0;
    case window::Message::Icon::kInformation:
      return MB_ICONINFORMATION;
    case window::Message::Icon::kWarning:
      return MB_ICONWARNING;
    case window::Message::Icon::kError:
      return MB_ICONERROR;
  }
  return 0;
}

std::wstring WindowText(HWND hwnd) {
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(
      static_cast<size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

// The buttons' window procedure as the system's class gives it.
WNDPROC system_button_proc = nullptr;

// A disabled button grays its text through a mask as wide as the text
// measured on its paint DC, and draws the text into the mask on a DC of its
// own. With a face standing in for a missing Tahoma (under Wine), glyphs drawn
// unsmoothed (as into the one-bit mask) run a few pixels past the measured
// width, and the mask cut off the last letter. The paint DC gives the measure
// the room of one more letter, spread over the text's spaces (a centred text
// sits half a letter to the left of the middle); the drawing in the mask
// stays as it was.
LRESULT CALLBACK ButtonProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  if (message != WM_PAINT || IsWindowEnabled(hwnd)) {
    return CallWindowProcW(system_button_proc, hwnd, message, w, l);
  }
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  const std::wstring text = WindowText(hwnd);
  const int spaces = static_cast<int>(std::count(text.begin(), text.end(), L' '));
  if (spaces > 0) {
    const HGDIOBJ old =
        SelectObject(dc, reinterpret_cast<HGDIOBJ>(SendMessageW(hwnd, WM_GETFONT, 0, 0)));
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SelectObject(dc, old);
    SetTextJustification(dc, metrics.tmAveCharWidth, spaces);
  }
  CallWindowProcW(system_button_proc, hwnd, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(dc),
                  PRF_CLIENT);
  EndPaint(hwnd, &ps);
  return 0;
}

// Whether the system drew `font` with a face other than the one asked for
// (a prefix without Tahoma): only then do disabled buttons need the room.
bool FaceStandsIn(HFONT font) {
  HDC dc = GetDC(nullptr);
  const HGDIOBJ old = SelectObject(dc, font);
  wchar_t face[LF_FACESIZE] = {};
  GetTextFaceW(dc, LF_FACESIZE, face);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return lstrcmpiW(face, L"Tahoma") != 0;
}

// A function of user32 that only newer systems have (per-monitor pixel
// densities came with Windows 10), looked up at run time so that the
// program still starts on earlier ones; null where there is none.
template <typename Function>
Function NewerUser32(const char* name) {
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

// The pixel density of `hwnd`'s monitor (null: the system's).
int WindowDpi(HWND hwnd) {
  using GetDpiForWindowCall = UINT(WINAPI*)(HWND);
  static const auto get_dpi = NewerUser32<GetDpiForWindowCall>("GetDpiForWindow");
  if (hwnd != nullptr && get_dpi != nullptr) {
    if (const UINT dpi = get_dpi(hwnd); dpi > 0) return static_cast<int>(dpi);
  }
  HDC dc = GetDC(nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  ReleaseDC(nullptr, dc);
  return dpi > 0 ? dpi : window::kFormDpi;
}

// `client` grown by the frame of a window of `style` at `dpi`.
void AdjustFrame(RECT* client, DWORD style, bool menu, DWORD ex_style, int dpi) {
  using AdjustCall = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjust = NewerUser32<AdjustCall>("AdjustWindowRectExForDpi");
  if (adjust != nullptr) {
    adjust(client, style, menu ? TRUE : FALSE, ex_style, static_cast<UINT>(dpi));
  } else {
    AdjustWindowRectEx(client, style, menu ? TRUE : FALSE, ex_style);
  }
}

// Tahoma at 8 points at `dpi` (a character height of 11 pixels at 96).
HFONT MakeFont(int dpi) {
  return CreateFontW(window::FontHeightAt(8, dpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
}

// A control's place from the form at `dpi`.
window::FormPlace PlaceAt(const FormRect& rect, int dpi) {
  return window::ScalePlace({rect.x, rect.y, rect.width, rect.height}, dpi);
}

}  // namespace

DialogSeams SystemDialogs() {
  DialogSeams seams;
  seams.show_message = [](HWND owner, const window::Message& m) {
    MessageBoxW(owner, Wide(m.text).c_str(), Wide(m.caption).c_str(), MB_OK | IconOf(m.icon));
  };
  seams.save_dialog = [](HWND owner, const window::SaveDialog& d, const std::string& folder,
                         std::string* chosen) {
    // The filter: pairs of a name and a pattern, each ended by NUL, and one
    // more NUL at the end.
    std::wstring filter = Wide(d.filter_name);
    filter += L'\0';
    filter += Wide(d.pattern);
    filter += L'\0';
    const std::wstring title = Wide(d.title), ext = Wide(d.extension), dir = Wide(folder);
    std::wstring file = Wide(d.file_name);
    file.resize(32768, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrInitialDir = dir.c_str();
    ofn.lpstrTitle = title.c_str();
    ofn.lpstrDefExt = ext.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY;
    if (!GetSaveFileNameW(&ofn)) return false;
    *chosen = Narrow(file.c_str());
    return true;
  };
  return seams;
}

MainForm::MainForm(window::WindowServices services, DialogSeams dialogs)
    : services_(std::move(services)), dialogs_(std::move(dialogs)), logic_(*this, services_) {}

MainForm::~MainForm() {
  // The board's threads post to this window; they end before it goes.
  logic_.EndDeviceTools();
  if (hwnd_ != nullptr) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  if (application_hwnd_ != nullptr) DestroyWindow(application_hwnd_);
  if (font_ != nullptr) DeleteObject(font_);
}

bool MainForm::Create() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kMainWindowClass;
  RegisterClassExW(&wc);
  WNDCLASSEXW pc{};
  pc.cbSize = sizeof pc;
  pc.lpfnWndProc = PanelProc;
  pc.hInstance = instance;
  pc.hCursor = wc.hCursor;
  pc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  pc.lpszClassName = kPanelClass;
  RegisterClassExW(&pc);
  WNDCLASSEXW ac{};
  ac.cbSize = sizeof ac;
  ac.lpfnWndProc = ApplicationProc;
  ac.hInstance = instance;
  ac.hIcon = wc.hIcon;
  ac.lpszClassName = kApplicationWindowClass;
  RegisterClassExW(&ac);
  WNDCLASSEXW bc{};
  bc.cbSize = sizeof bc;
  bc.lpfnWndProc = DefWindowProcW;
  bc.hInstance = instance;
  bc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT));
  bc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  bc.lpszClassName = kBusyWindowClass;
  RegisterClassExW(&bc);

  // The system's density until the window is on its monitor.
  dpi_ = WindowDpi(nullptr);
  font_ = MakeFont(dpi_);

  MakeMenus();
  RECT frame{0, 0, Scaled(kFormWidth), Scaled(kFormHeight)};
  AdjustFrame(&frame, kFormStyle, true, 0, dpi_);
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  // Centred on the screen.
  const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  // The task bar shows the application's title, the caption the model's: the
  // button belongs to a window of no size that owns this one (an owned
  // window has none of its own).
  application_hwnd_ =
      CreateWindowExW(0, kApplicationWindowClass, Wide(window::kApplicationTitle).c_str(),
                      WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, x + width / 2,
                      y + height / 2, 0, 0, nullptr, nullptr, instance, this);
  hwnd_ = CreateWindowExW(0, kMainWindowClass, kFormTitle, kFormStyle, x, y, width, height,
                          application_hwnd_, menu_bar_, instance, this);
  if (hwnd_ == nullptr) return false;
  post_target_ = hwnd_;
  // Its monitor's density, where the system tells it per window.
  if (const int dpi = WindowDpi(hwnd_); dpi != dpi_) {
    dpi_ = dpi;
    DeleteObject(font_);
    font_ = MakeFont(dpi_);
  }
  FitFrame(x, y);
  MakeControls();
  logic_.FormCreate();
  return true;
}

void MainForm::FitFrame(int x, int y) {
  const int width = Scaled(kFormWidth), height = Scaled(kFormHeight);
  RECT frame{0, 0, width, height};
  AdjustFrame(&frame, kFormStyle, true, 0, dpi_);
  const int frame_width = frame.right - frame.left, frame_height = frame.bottom - frame.top;
  SetWindowPos(hwnd_, nullptr, x, y, frame_width, frame_height, SWP_NOZORDER | SWP_NOACTIVATE);
  // A menu bar that wraps would take client height: fit the client area.
  RECT client;
  GetClientRect(hwnd_, &client);
  if (client.bottom != height || client.right != width) {
    SetWindowPos(hwnd_, nullptr, 0, 0, frame_width + width - client.right,
                 frame_height + height - client.bottom, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

void MainForm::ChangeDpi(int dpi, const RECT* suggested) {
  RECT now;
  GetWindowRect(hwnd_, &now);
  const POINT corner =
      suggested != nullptr ? POINT{suggested->left, suggested->top} : POINT{now.left, now.top};
  if (dpi > 0 && dpi != dpi_) {
    dpi_ = dpi;
    const HFONT old_font = font_;
    font_ = MakeFont(dpi_);
    for (const FormControl& c : kFormControls) {
      const Made* made = Find(c.name);
      if (made == nullptr) continue;
      const window::FormPlace place = PlaceAt(c.rect, dpi_);
      const int height =
          place.height + (c.kind == ControlKind::kComboBox ? Scaled(kDropDownHeight) : 0);
      SetWindowPos(made->hwnd, nullptr, place.x, place.y, place.width, height,
                   SWP_NOZORDER | SWP_NOACTIVATE);
      SendMessageW(made->hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
      if (c.kind == ControlKind::kListBox && c.word_wrap) {
        // Each entry as high as its lines in the new font.
        const LRESULT count = SendMessageW(made->hwnd, LB_GETCOUNT, 0, 0);
        for (LRESULT i = 0; i < count; ++i) {
          MEASUREITEMSTRUCT item{};
          item.CtlType = ODT_LISTBOX;
          item.CtlID = static_cast<UINT>(made->id);
          item.itemID = static_cast<UINT>(i);
          MeasureEntry(item);
          SendMessageW(made->hwnd, LB_SETITEMHEIGHT, static_cast<WPARAM>(i),
                       static_cast<LPARAM>(item.itemHeight));
        }
      }
    }
    if (busy_label_ != nullptr)
      SendMessageW(busy_label_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
    DeleteObject(old_font);
  }
  FitFrame(corner.x, corner.y);
  InvalidateRect(hwnd_, nullptr, TRUE);
}

void MainForm::MakeMenus() {
  menu_bar_ = CreateMenu();
  int id = kFirstMenuId;
  for (const FormMenu& m : kFormMenus) {
    if (m.parent[0] == '\0') {
      HMENU popup = CreatePopupMenu();
      AppendMenuW(menu_bar_, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(popup), m.text);
      menus_[m.name] = popup;
    } else {
      AppendMenuW(menus_.at(m.parent), MF_STRING, static_cast<UINT_PTR>(id), m.text);
      menu_ids_[m.name] = id;
      names_by_id_[id] = m.name;
      ++id;
    }
  }
}

void MainForm::MakeControls() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  int id = kFirstControlId;
  ControlKind previous = ControlKind::kPanel;
  const bool face_stands_in = FaceStandsIn(font_);
  for (const FormControl& c : kFormControls) {
    HWND parent = c.parent[0] == '\0' ? hwnd_ : controls_.at(c.parent).hwnd;
    const wchar_t* cls = L"STATIC";
    DWORD style = WS_CHILD | WS_GROUP;
    DWORD ex = 0;
    const window::FormPlace place = PlaceAt(c.rect, dpi_);
    int height = place.height;
    switch (c.kind) {
      case ControlKind::kLabel:
        style |= SS_NOPREFIX | (c.word_wrap ? SS_LEFT : SS_LEFTNOWORDWRAP);
        break;
      case ControlKind::kEdit:
        cls = L"EDIT";
        style |= WS_TABSTOP | ES_AUTOHSCROLL;
        ex = WS_EX_CLIENTEDGE;
        break;
      case ControlKind::kComboBox:
        cls = L"COMBOBOX";
        style |= WS_TABSTOP | WS_VSCROLL |
                 (c.editable ? CBS_DROPDOWN | CBS_AUTOHSCROLL : CBS_DROPDOWNLIST);
        height += Scaled(kDropDownHeight);
        break;
      case ControlKind::kListBox:
        cls = L"LISTBOX";
        style |= WS_TABSTOP | WS_VSCROLL | LBS_NOTIFY | LBS_NOINTEGRALHEIGHT;
        // Entries that wrap: drawn here, each as high as its lines.
        if (c.word_wrap) style |= LBS_OWNERDRAWVARIABLE | LBS_HASSTRINGS;
        ex = WS_EX_CLIENTEDGE;
        break;
      case ControlKind::kButton:
        cls = L"BUTTON";
        style |= WS_TABSTOP | BS_PUSHBUTTON;
        break;
      case ControlKind::kCheckBox:
        cls = L"BUTTON";
        style |= WS_TABSTOP | BS_AUTOCHECKBOX;
        break;
      case ControlKind::kRadioButton:
        cls = L"BUTTON";
        style |= WS_TABSTOP | BS_AUTORADIOBUTTON;
        // Radio buttons in a row form one group: only the first starts it.
        if (previous == ControlKind::kRadioButton) style &= ~static_cast<DWORD>(WS_GROUP);
        break;
      case ControlKind::kGroupBox:
        cls = L"BUTTON";
        style |= BS_GROUPBOX;
        break;
      case ControlKind::kPanel:
        cls = kPanelClass;
        style |= WS_CLIPSIBLINGS;
        // Tab and the arrow keys go on into the panel's controls.
        ex = WS_EX_CONTROLPARENT;
        break;
    }
    if (c.visible) style |= WS_VISIBLE;
    if (!c.enabled) style |= WS_DISABLED;
    HWND hwnd =
        CreateWindowExW(ex, cls, c.text, style, place.x, place.y, place.width, height, parent,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
    if (face_stands_in && (c.kind == ControlKind::kButton || c.kind == ControlKind::kCheckBox ||
                           c.kind == ControlKind::kRadioButton)) {
      const auto proc = reinterpret_cast<WNDPROC>(
          SetWindowLongPtrW(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ButtonProc)));
      if (system_button_proc == nullptr) system_button_proc = proc;
    }
    if (c.kind == ControlKind::kGroupBox) {
      // Drawn below the controls that stand on it.
      SetWindowPos(hwnd, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    for (int i = 0; i < c.item_count; ++i) {
      SendMessageW(hwnd, c.kind == ControlKind::kListBox ? LB_ADDSTRING : CB_ADDSTRING, 0,
                   reinterpret_cast<LPARAM>(c.items[i]));
    }
    if (c.current_index >= 0) {
      SendMessageW(hwnd, c.kind == ControlKind::kListBox ? LB_SETCURSEL : CB_SETCURSEL,
                   static_cast<WPARAM>(c.current_index), 0);
    }
    if (c.checked) SendMessageW(hwnd, BM_SETCHECK, BST_CHECKED, 0);
    if (c.kind == ControlKind::kEdit || c.kind == ControlKind::kComboBox) {
      // The edit fields take the text as it is typed: no limit but memory.
      SendMessageW(hwnd, c.kind == ControlKind::kEdit ? EM_SETLIMITTEXT : CB_LIMITTEXT, 0, 0);
    }
    controls_[c.name] = {hwnd, static_cast<int>(c.kind), id};
    names_by_id_[id] = c.name;
    previous = c.kind;
    ++id;
  }
}

void MainForm::Show(int show_command) {
  if (application_hwnd_ != nullptr) ShowWindow(application_hwnd_, SW_SHOWNOACTIVATE);
  ShowWindow(hwnd_, show_command);
  UpdateWindow(hwnd_);
  if (shown_once_) return;
  shown_once_ = true;
  logic_.FormShow();
}

HWND MainForm::Control(std::string_view name) const {
  const Made* made = Find(name);
  return made != nullptr ? made->hwnd : nullptr;
}

int MainForm::CommandId(std::string_view name) const {
  if (const Made* made = Find(name)) return made->id;
  const auto it = menu_ids_.find(name);
  return it != menu_ids_.end() ? it->second : 0;
}

HMENU MainForm::Menu(std::string_view name) const {
  const auto it = menus_.find(name);
  return it != menus_.end() ? it->second : nullptr;
}

const MainForm::Made* MainForm::Find(std::string_view name) const {
  const auto it = controls_.find(name);
  return it != controls_.end() ? &it->second : nullptr;
}

int MainForm::RunMessageLoop() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    // Tab and the arrow keys move between the controls, as in a dialog.
    HWND root = GetAncestor(msg.hwnd, GA_ROOT);
    if (root != nullptr && IsDialogMessageW(root, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

LRESULT CALLBACK MainForm::WindowProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
    auto* self = static_cast<MainForm*>(create->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = hwnd;
  }
  auto* self = reinterpret_cast<MainForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) return DefWindowProcW(hwnd, message, w, l);
  return self->Handle(message, w, l);
}

LRESULT CALLBACK MainForm::ApplicationProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(l);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* self = reinterpret_cast<MainForm*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  HWND form = self != nullptr ? self->hwnd_ : nullptr;
  switch (message) {
    case WM_SETFOCUS:
      // Chosen on the task bar: the configuration window takes the focus.
      if (form != nullptr && IsWindowEnabled(form)) SetFocus(form);
      return 0;
    case WM_CLOSE:
      // Closed from the task bar: the configuration window's own close.
      if (form != nullptr) PostMessageW(form, WM_CLOSE, 0, 0);
      return 0;
    case WM_NCDESTROY:
      if (self != nullptr) self->application_hwnd_ = nullptr;
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, w, l);
}

LRESULT CALLBACK MainForm::PanelProc(HWND hwnd, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_COMMAND:
    case WM_MEASUREITEM:
    case WM_DRAWITEM:
      // The controls on a panel tell the window.
      return SendMessageW(GetAncestor(hwnd, GA_ROOT), message, w, l);
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r;
      GetClientRect(hwnd, &r);
      DrawEdge(dc, &r, BDR_RAISEDINNER, BF_RECT);
      EndPaint(hwnd, &ps);
      return 0;
    }
    default:
      return DefWindowProcW(hwnd, message, w, l);
  }
}

LRESULT MainForm::Handle(UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_COMMAND:
      Command(LOWORD(w), HIWORD(w));
      return 0;
    case WM_TIMER:
      if (w == kParamsTimer) logic_.tm_other_params_updateTimer();
      if (w == kBusyTimer) {
        KillTimer(hwnd_, kBusyTimer);
        MakeBusyBox();
      }
      return 0;
    case WM_SETCURSOR:
      // A wait: the wait cursor over the window and its controls.
      if (busy_) {
        SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)));
        return TRUE;
      }
      break;
    case WM_MEASUREITEM:
      MeasureEntry(*reinterpret_cast<MEASUREITEMSTRUCT*>(l));
      return TRUE;
    case WM_DRAWITEM:
      DrawEntry(*reinterpret_cast<const DRAWITEMSTRUCT*>(l));
      return TRUE;
    case kDpiChanged:
      // Moved to a monitor of another density (or its scale changed): the
      // system suggests the frame's place and size for it.
      ChangeDpi(LOWORD(w), reinterpret_cast<const RECT*>(l));
      return 0;
    case kPostedMessage:
      RunPosted();
      return 0;
    case WM_CLOSE:
      End(true);
      return 0;
    case WM_QUERYENDSESSION:
      // The session may end: the window holds nothing up. The service is
      // started at the end itself, since the end may still be called off.
      return TRUE;
    case WM_ENDSESSION:
      // The session ends (a logoff or a shutdown): the process may be ended
      // as soon as this returns, without a close. Nobody is left to read a
      // message.
      if (w != FALSE) End(false);
      return 0;
    case WM_SYSCOMMAND:
      // Minimised with its owner, which keeps the task bar's button.
      if ((w & 0xFFF0) == SC_MINIMIZE && application_hwnd_ != nullptr) {
        ShowWindow(application_hwnd_, SW_MINIMIZE);
        return 0;
      }
      break;
    case WM_DESTROY:
      // The task bar's button goes with the window (its window goes with
      // this object).
      if (application_hwnd_ != nullptr) ShowWindow(application_hwnd_, SW_HIDE);
      PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY: {
      HWND hwnd = hwnd_;
      hwnd_ = nullptr;
      return DefWindowProcW(hwnd, message, w, l);
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd_, message, w, l);
}

void MainForm::End(bool tell_user) {
  if (!closing_) {
    closing_ = true;
    KillTimer(hwnd_, kParamsTimer);
    // The window goes once the logic's close is over (the service this
    // window stopped started again); its thread handles messages meanwhile.
    logic_.FormClose(tell_user, [this](const std::string&) { DestroyWindow(hwnd_); });
  }
  // The end of the session: the process may be ended as soon as this
  // returns, so the restart is waited for here.
  if (!tell_user) logic_.FinishClose(false);
}

void MainForm::ShowBusy(const std::string& text) {
  busy_text_ = Wide(text);
  if (busy_label_ != nullptr) SetWindowTextW(busy_label_, busy_text_.c_str());
  if (busy_) return;
  busy_ = true;
  // No input to the window while it waits, as under a modal box.
  EnableWindow(hwnd_, FALSE);
  SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)));
  SetTimer(hwnd_, kBusyTimer, window::kBusyShownAfterMs, nullptr);
}

void MainForm::MakeBusyBox() {
  if (!busy_ || busy_box_ != nullptr) return;
  const DWORD style = WS_POPUP | WS_CAPTION | WS_BORDER;
  RECT frame{0, 0, Scaled(kBusyBoxWidth), Scaled(kBusyBoxHeight)};
  AdjustFrame(&frame, style, false, WS_EX_DLGMODALFRAME, dpi_);
  const int width = frame.right - frame.left, height = frame.bottom - frame.top;
  // Centred over the window.
  RECT owner;
  GetWindowRect(hwnd_, &owner);
  const int x = (owner.left + owner.right - width) / 2;
  const int y = (owner.top + owner.bottom - height) / 2;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  busy_box_ = CreateWindowExW(WS_EX_DLGMODALFRAME, kBusyWindowClass,
                              Wide(window::kApplicationTitle).c_str(), style, x, y, width, height,
                              hwnd_, nullptr, instance, nullptr);
  if (busy_box_ == nullptr) return;
  busy_label_ = CreateWindowExW(0, L"STATIC", busy_text_.c_str(),
                                WS_CHILD | WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX, 0,
                                0, Scaled(kBusyBoxWidth), Scaled(kBusyBoxHeight), busy_box_,
                                nullptr, instance, nullptr);
  SendMessageW(busy_label_, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  ShowWindow(busy_box_, SW_SHOWNOACTIVATE);
  UpdateWindow(busy_box_);
}

void MainForm::EndBusy() {
  if (!busy_) return;
  busy_ = false;
  KillTimer(hwnd_, kBusyTimer);
  if (busy_box_ != nullptr) DestroyWindow(busy_box_);
  busy_box_ = nullptr;
  busy_label_ = nullptr;
  EnableWindow(hwnd_, TRUE);
  // The class's cursor, until the next move sets it again.
  SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)));
}

namespace {

// The text of entry `index` of list box `list`.
std::wstring EntryText(HWND list, UINT index) {
  const LRESULT length = SendMessageW(list, LB_GETTEXTLEN, index, 0);
  std::wstring text(static_cast<size_t>(length < 0 ? 0 : length) + 1, L'\0');
  SendMessageW(list, LB_GETTEXT, index, reinterpret_cast<LPARAM>(text.data()));
  return text.c_str();
}

constexpr UINT kEntryFormat = DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL;
// The space left and right of an entry's text (form pixels).
constexpr int kEntryMargin = 2;

}  // namespace

void MainForm::MeasureEntry(MEASUREITEMSTRUCT& item) {
  HWND list = FindListById(static_cast<int>(item.CtlID));
  if (list == nullptr) return;
  RECT r;
  GetClientRect(list, &r);
  r.right -= 2 * Scaled(kEntryMargin);
  r.bottom = 0;
  HDC dc = GetDC(list);
  HGDIOBJ old = SelectObject(dc, font_);
  const std::wstring text = EntryText(list, item.itemID);
  DrawTextW(dc, text.c_str(), -1, &r, kEntryFormat | DT_CALCRECT);
  SelectObject(dc, old);
  ReleaseDC(list, dc);
  item.itemHeight = static_cast<UINT>(r.bottom - r.top);
}

void MainForm::DrawEntry(const DRAWITEMSTRUCT& item) {
  if (item.itemID == static_cast<UINT>(-1)) return;
  const bool selected = (item.itemState & ODS_SELECTED) != 0;
  FillRect(item.hDC, &item.rcItem, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
  SetBkMode(item.hDC, TRANSPARENT);
  SetTextColor(item.hDC, GetSysColor(selected ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
  HGDIOBJ old = SelectObject(item.hDC, font_);
  RECT r = item.rcItem;
  r.left += Scaled(kEntryMargin);
  r.right -= Scaled(kEntryMargin);
  const std::wstring text = EntryText(item.hwndItem, item.itemID);
  DrawTextW(item.hDC, text.c_str(), -1, &r, kEntryFormat);
  SelectObject(item.hDC, old);
  if (item.itemState & ODS_FOCUS) DrawFocusRect(item.hDC, &item.rcItem);
}

namespace {

// Looks for the child window whose identifier is seek->first.
BOOL CALLBACK SeekChild(HWND child, LPARAM param) {
  auto* seek = reinterpret_cast<std::pair<int, HWND>*>(param);
  if (GetDlgCtrlID(child) != seek->first) return TRUE;
  seek->second = child;
  return FALSE;
}

}  // namespace

HWND MainForm::FindListById(int id) const {
  // While the list is being filled it is not in the map of controls yet.
  std::pair<int, HWND> seek{id, nullptr};
  EnumChildWindows(hwnd_, SeekChild, reinterpret_cast<LPARAM>(&seek));
  return seek.second;
}

void MainForm::Command(int id, int code) {
  const auto it = names_by_id_.find(id);
  if (it == names_by_id_.end()) return;
  const std::string& name = it->second;
  for (const window::TestItem& item : window::kTestItems) {
    if (name == item.name && code == 0) {
      logic_.TestItemClick(item.command);
      return;
    }
  }
  for (const Route& route : kRoutes) {
    if (name == route.name && code == route.code) {
      (logic_.*route.handler)();
      return;
    }
  }
}

std::string MainForm::Text(std::string_view name) const {
  const Made* made = Find(name);
  return made != nullptr ? Narrow(WindowText(made->hwnd)) : std::string();
}

void MainForm::SetText(std::string_view name, const std::string& text) {
  if (const Made* made = Find(name)) SetWindowTextW(made->hwnd, Wide(text).c_str());
}

bool MainForm::Checked(std::string_view name) const {
  const Made* made = Find(name);
  return made != nullptr && SendMessageW(made->hwnd, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void MainForm::SetChecked(std::string_view name, bool checked) {
  if (const Made* made = Find(name)) {
    SendMessageW(made->hwnd, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
  }
}

void MainForm::SetEnabled(std::string_view name, bool enabled) {
  if (name == "tm_other_params_update") {
    if (enabled) {
      SetTimer(hwnd_, kParamsTimer, 500, nullptr);
    } else {
      KillTimer(hwnd_, kParamsTimer);
    }
    return;
  }
  if (const Made* made = Find(name)) {
    EnableWindow(made->hwnd, enabled ? TRUE : FALSE);
    return;
  }
  const auto it = menu_ids_.find(name);
  if (it != menu_ids_.end()) {
    EnableMenuItem(menu_bar_, static_cast<UINT>(it->second),
                   MF_BYCOMMAND | (enabled ? MF_ENABLED : MF_GRAYED));
  }
}

void MainForm::SetVisible(std::string_view name, bool visible) {
  if (const Made* made = Find(name)) {
    ShowWindow(made->hwnd, visible ? SW_SHOWNA : SW_HIDE);
    return;
  }
  // A menu of the bar cannot be hidden: it is taken out and put back, in
  // its place after the menus before it.
  HMENU menu = Menu(name);
  if (menu == nullptr || name != "N_f_k" || visible == test_menu_shown_) return;
  if (visible) {
    const FormMenu* row = nullptr;
    for (const FormMenu& m : kFormMenus) {
      if (name == m.name) row = &m;
    }
    AppendMenuW(menu_bar_, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(menu), row->text);
  } else {
    const int count = GetMenuItemCount(menu_bar_);
    for (int i = 0; i < count; ++i) {
      if (GetSubMenu(menu_bar_, i) == menu)
        RemoveMenu(menu_bar_, static_cast<UINT>(i), MF_BYPOSITION);
    }
  }
  test_menu_shown_ = visible;
  if (hwnd_ != nullptr) DrawMenuBar(hwnd_);
}

bool MainForm::Visible(std::string_view name) const {
  if (const Made* made = Find(name)) {
    return (GetWindowLongW(made->hwnd, GWL_STYLE) & WS_VISIBLE) != 0;
  }
  if (name == "N_f_k") return test_menu_shown_;
  return false;
}

std::vector<std::string> MainForm::Items(std::string_view name) const {
  std::vector<std::string> items;
  const Made* made = Find(name);
  if (made == nullptr) return items;
  const bool list = made->kind == static_cast<int>(ControlKind::kListBox);
  const LRESULT count = SendMessageW(made->hwnd, list ? LB_GETCOUNT : CB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    const LRESULT length =
        SendMessageW(made->hwnd, list ? LB_GETTEXTLEN : CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0);
    std::wstring text(static_cast<size_t>(length < 0 ? 0 : length) + 1, L'\0');
    SendMessageW(made->hwnd, list ? LB_GETTEXT : CB_GETLBTEXT, static_cast<WPARAM>(i),
                 reinterpret_cast<LPARAM>(text.data()));
    items.push_back(Narrow(text.c_str()));
  }
  return items;
}

void MainForm::SetItems(std::string_view name, const std::vector<std::string>& items) {
  const Made* made = Find(name);
  if (made == nullptr) return;
  const bool list = made->kind == static_cast<int>(ControlKind::kListBox);
  SendMessageW(made->hwnd, list ? LB_RESETCONTENT : CB_RESETCONTENT, 0, 0);
  for (const std::string& item : items) {
    SendMessageW(made->hwnd, list ? LB_ADDSTRING : CB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>(Wide(item).c_str()));
  }
}

void MainForm::AddItem(std::string_view name, const std::string& item) {
  if (const Made* made = Find(name)) {
    const bool list = made->kind == static_cast<int>(ControlKind::kListBox);
    SendMessageW(made->hwnd, list ? LB_ADDSTRING : CB_ADDSTRING, 0,
                 reinterpret_cast<LPARAM>(Wide(item).c_str()));
  }
}

void MainForm::RemoveItem(std::string_view name, int index) {
  if (const Made* made = Find(name)) {
    const bool list = made->kind == static_cast<int>(ControlKind::kListBox);
    SendMessageW(made->hwnd, list ? LB_DELETESTRING : CB_DELETESTRING, static_cast<WPARAM>(index),
                 0);
  }
}

int MainForm::CurrentIndex(std::string_view name) const {
  const Made* made = Find(name);
  if (made == nullptr) return -1;
  const bool list = made->kind == static_cast<int>(ControlKind::kListBox);
  const LRESULT index = SendMessageW(made->hwnd, list ? LB_GETCURSEL : CB_GETCURSEL, 0, 0);
  return index < 0 ? -1 : static_cast<int>(index);
}

void MainForm::SetCurrentIndex(std::string_view name, int index) {
  if (const Made* made = Find(name)) {
    const bool list = made->kind == static_cast<int>(ControlKind::kListBox);
    SendMessageW(made->hwnd, list ? LB_SETCURSEL : CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  }
}

void MainForm::ShowMessage(const window::Message& message) {
  if (dialogs_.show_message) dialogs_.show_message(hwnd_, message);
}

bool MainForm::RunSaveDialog(const window::SaveDialog& dialog, std::string* chosen) {
  return dialogs_.save_dialog && dialogs_.save_dialog(hwnd_, dialog, services_.log_folder, chosen);
}

void MainForm::ProcessEvents() {
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      // Left for the message loop.
      PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

void MainForm::Post(std::function<void()> call) {
  {
    const std::lock_guard<std::mutex> lock(posted_lock_);
    posted_.push_back(std::move(call));
  }
  // Any thread: the handle as made, never changed afterwards (a post to a
  // window that has gone fails and is dropped).
  if (post_target_ != nullptr) PostMessageW(post_target_, kPostedMessage, 0, 0);
}

void MainForm::RunPosted() {
  for (;;) {
    std::function<void()> call;
    {
      const std::lock_guard<std::mutex> lock(posted_lock_);
      if (posted_.empty()) return;
      call = std::move(posted_.front());
      posted_.pop_front();
    }
    call();
  }
}

void MainForm::Close() {
  if (hwnd_ != nullptr) PostMessageW(hwnd_, WM_CLOSE, 0, 0);
}

}  // namespace vyr::win
