#include "config/message_box.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace vyr {

Message FromWindowMessage(const window::Message& message) {
  return {message.icon, QString::fromStdString(message.caption),
          QString::fromStdString(message.text)};
}

int MessageBoxWidthForCaption(const QString& caption, QFont font) {
  // Title bars mostly set their text in bold; beside it they hold the
  // window's icon and up to three buttons.
  font.setBold(true);
  constexpr int kTitleBarRoom = 128;
  return QFontMetrics(font).horizontalAdvance(caption) + kTitleBarRoom;
}

std::unique_ptr<QMessageBox> MakeMessageBox(QWidget* owner, const Message& message) {
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  switch (message.icon) {
    case Message::Icon::kNone:
      icon = QMessageBox::NoIcon;
      break;
    case Message::Icon::kInformation:
      icon = QMessageBox::Information;
      break;
    case Message::Icon::kWarning:
      icon = QMessageBox::Warning;
      break;
    case Message::Icon::kError:
      icon = QMessageBox::Critical;
      break;
  }
  auto box =
      std::make_unique<QMessageBox>(icon, message.caption, message.text, QMessageBox::Ok, owner);
  box->setObjectName(QStringLiteral("message_box"));
  // Texts carry what came from outside (file names, values, the board's
  // replies): shown as they are, never read as markup.
  box->setTextFormat(Qt::PlainText);
  // The box sizes itself to its text; a short text under a long caption
  // would leave the title bar too narrow for it.
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
    grid->addItem(new QSpacerItem(MessageBoxWidthForCaption(message.caption, box->font()), 0,
                                  QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  return box;
}

void ShowMessageBox(QWidget* owner, const Message& message) {
  MakeMessageBox(owner, message)->exec();
}

}  // namespace vyr
