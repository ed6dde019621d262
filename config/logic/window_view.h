// The configuration window as its logic sees it: controls reached by their
// object names (the names of the Designer form, which both faces use), the
// message box and save dialog seams, and calls queued onto the window's
// thread. Each face (the Qt window, the Win32 window) implements it over its
// own controls; the logic never sees a toolkit type. Texts are UTF-8.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr::window {

/// A message box's content; every box of the window has one OK button.
struct Message {
  enum class Icon { kNone, kInformation, kWarning, kError };
  Icon icon = Icon::kNone;
  std::string caption;
  std::string text;
  bool operator==(const Message&) const = default;
};

/// What the save-file dialog shows; the face adds the system's start folder.
struct SaveDialog {
  std::string title;
  std::string file_name;    // proposed; the last choice after a first one
  std::string filter_name;  // "Text"
  std::string pattern;      // "*.txt"
  std::string extension;    // added to a name typed without one
};

/// How long a busy window waits before its box says what it waits for: a
/// wait shorter than this shows only the wait cursor.
inline constexpr int kBusyShownAfterMs = 300;

/// The face of the window. Calls come on the window's thread only, but for
/// Post, which any thread may call.
class WindowView {
 public:
  virtual ~WindowView() = default;

  /// An edit's text, a label's text, an editable combo box's text.
  virtual std::string Text(std::string_view name) const = 0;
  virtual void SetText(std::string_view name, const std::string& text) = 0;

  /// A check box's or radio button's state.
  virtual bool Checked(std::string_view name) const = 0;
  virtual void SetChecked(std::string_view name, bool checked) = 0;

  /// Controls, menu items and the timer tm_other_params_update (enabled:
  /// it ticks).
  virtual void SetEnabled(std::string_view name, bool enabled) = 0;
  /// Controls, panels and menus (a top-level menu: its entry in the bar).
  virtual void SetVisible(std::string_view name, bool visible) = 0;
  /// False when the control itself is hidden (whatever its parent shows).
  virtual bool Visible(std::string_view name) const = 0;

  /// The entries of a list box or combo box.
  virtual std::vector<std::string> Items(std::string_view name) const = 0;
  /// Replaces the entries; none is chosen afterwards.
  virtual void SetItems(std::string_view name, const std::vector<std::string>& items) = 0;
  virtual void AddItem(std::string_view name, const std::string& item) = 0;
  virtual void RemoveItem(std::string_view name, int index) = 0;
  /// The chosen (selected) entry, -1 for none.
  virtual int CurrentIndex(std::string_view name) const = 0;
  /// Chooses entry `index`; -1 chooses none. Tells the logic of the change
  /// as a user's choice would, when it is one.
  virtual void SetCurrentIndex(std::string_view name, int index) = 0;

  /// The message box seam: shows `message` modally over the window.
  virtual void ShowMessage(const Message& message) = 0;
  /// The save dialog seam: true with the chosen file's full path in *chosen
  /// when the user confirmed.
  virtual bool RunSaveDialog(const SaveDialog& dialog, std::string* chosen) = 0;

  /// The window waits for something the user cannot cut short (the close's
  /// wait for the daemon): a wait cursor at once, no input to the window,
  /// and, once the wait has lasted kBusyShownAfterMs, a box titled with the
  /// application's title that says `text`, without buttons, over the window.
  /// A call while busy changes the text.
  virtual void ShowBusy(const std::string& text) = 0;
  /// The wait is over: the box goes, the cursor and the input come back.
  virtual void EndBusy() = 0;

  /// Handles the window's pending events (keeps it painted in a long wait).
  virtual void ProcessEvents() = 0;
  /// Runs `call` on the window's thread later, in the order of the posts.
  /// Calls still queued when the window goes are dropped.
  virtual void Post(std::function<void()> call) = 0;
  /// Closes the window, the same way as its close box.
  virtual void Close() = 0;
};

}  // namespace vyr::window
