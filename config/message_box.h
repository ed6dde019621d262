// The one way the window shows a message box: tests replace it and answer
// in advance; the program shows a modal box owned by the window.
#pragma once

#include <QWidget>
#include <memory>

class QMessageBox;

#include "config/settings_form.h"

namespace vyr {

/// Builds the box for `message`: its caption, text and icon, one OK button.
/// The caller runs it (exec) or shows and grabs it.
std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* owner, const Message& message);

/// Shows `message` modally over `owner` and returns when it is closed.
void ShowMessageBox(QWidget* owner, const Message& message);

}  // namespace vyr
