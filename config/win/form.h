// The rows of the Win32 window's control table, which config/win/form_table.py
// makes from the Designer form at build time (mainform_form.h in the build).
#pragma once

namespace vyr::win {

enum class ControlKind {
  kLabel,
  kEdit,
  kComboBox,
  kListBox,
  kButton,
  kCheckBox,
  kRadioButton,
  kGroupBox,
  kPanel,
};

struct FormRect {
  int x, y, width, height;
};

/// One control: its object name, the panel it stands on (empty: the
/// window), its place in the panel's (or window's) client pixels, text,
/// items and initial state.
struct FormControl {
  const char* name;
  const char* parent;
  ControlKind kind;
  FormRect rect;
  const wchar_t* text;
  const wchar_t* const* items;
  int item_count;
  int current_index;  // -1: none chosen
  bool visible;
  bool enabled;
  bool checked;
  bool editable;  // a combo box whose text can be typed
  bool word_wrap;
};

/// One menu entry: a top-level menu (parent empty) or an item of one.
struct FormMenu {
  const char* name;
  const char* parent;
  const wchar_t* text;
};

}  // namespace vyr::win
