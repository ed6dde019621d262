#include "config/message_box.h"

#include <QMessageBox>

namespace vyr {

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
  return box;
}

void ShowMessageBox(QWidget* owner, const Message& message) {
  MakeMessageBox(owner, message)->exec();
}

}  // namespace vyr
