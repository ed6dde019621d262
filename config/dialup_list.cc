#include "config/dialup_list.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QMap>
#include <QVariantMap>

namespace vyr {

namespace {

const QString kNetworkManager = QStringLiteral("org.freedesktop.NetworkManager");
const QString kSettingsPath = QStringLiteral("/org/freedesktop/NetworkManager/Settings");
const QString kSettingsIface = QStringLiteral("org.freedesktop.NetworkManager.Settings");
const QString kConnectionIface =
    QStringLiteral("org.freedesktop.NetworkManager.Settings.Connection");
constexpr int kCallTimeoutMs = 5000;

// The id of a profile: the "id" of its "connection" group in GetSettings'
// a{sa{sv}}, read without registering the nested type.
QString ProfileId(const QDBusArgument& arg) {
  QString id;
  arg.beginMap();
  while (!arg.atEnd()) {
    QString group;
    QVariantMap values;
    arg.beginMapEntry();
    arg >> group >> values;
    arg.endMapEntry();
    if (group == QLatin1String("connection")) id = values.value(QStringLiteral("id")).toString();
  }
  arg.endMap();
  return id;
}

}  // namespace

QStringList ListDialUpEntries(QDBusConnection bus) {
  QStringList names;
  const QDBusMessage list =
      bus.call(QDBusMessage::createMethodCall(kNetworkManager, kSettingsPath, kSettingsIface,
                                              QStringLiteral("ListConnections")),
               QDBus::Block, kCallTimeoutMs);
  if (list.type() != QDBusMessage::ReplyMessage || list.arguments().isEmpty()) return names;

  QList<QDBusObjectPath> paths;
  list.arguments().first().value<QDBusArgument>() >> paths;
  for (const QDBusObjectPath& path : paths) {
    const QDBusMessage reply =
        bus.call(QDBusMessage::createMethodCall(kNetworkManager, path.path(), kConnectionIface,
                                                QStringLiteral("GetSettings")),
                 QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) continue;
    const QString id = ProfileId(reply.arguments().first().value<QDBusArgument>());
    if (!id.isEmpty()) names << id;
  }
  return names;
}

}  // namespace vyr
