// The one way the window shows a message box: tests replace it and answer
// in advance; the program shows a modal box owned by the window.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>

#include "config/logic/settings_form.h"

class QMessageBox;

namespace vyr {

/// The application's title (message box captions, the desktop entry).
inline const QString kApplicationTitle = QString::fromUtf8(
    window::kApplicationTitle.data(), static_cast<qsizetype>(window::kApplicationTitle.size()));
/// The window's title.
inline const QString kWindowTitle = QString::fromUtf8(
    window::kWindowTitle.data(), static_cast<qsizetype>(window::kWindowTitle.size()));

/// A message box's content as the Qt face hands it to its seam; every box of
/// the window has one OK button.
struct Message {
  using Icon = window::Message::Icon;
  Icon icon = Icon::kNone;
  QString caption;
  QString text;
  bool operator==(const Message&) const = default;
};

/// The logic's message in Qt's strings.
Message FromWindowMessage(const window::Message& message);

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
