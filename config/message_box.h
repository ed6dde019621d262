// The one way the window shows a message box: tests replace it and answer
// in advance; the program shows a modal box owned by the window.
#pragma once

#include <QWidget>
#include <memory>

class QMessageBox;

#include "config/settings_form.h"

namespace vyr {

/// The width a box needs for its title bar to show `caption` whole, the
/// window's icon and buttons beside it, in a title font like `font`.
int MessageBoxWidthForCaption(const QString& caption, QFont font);

/// Builds the box for `message`: its caption, text (plain text, never
/// markup) and icon, one OK button; at least as wide as its caption needs.
/// The caller runs it (exec) or shows and grabs it.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* owner, const Message& message);

/// Shows `message` modally over `owner` and returns when it is closed.
void ShowMessageBox(QWidget* owner, const Message& message);

}  // namespace vyr
