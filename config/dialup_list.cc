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

// What the list needs of a profile's settings.
struct Profile {
  QString id;              // connection.id
  QString type;            // connection.type
  QString bluetooth_type;  // bluetooth.type, for Bluetooth profiles
};

// Reads GetSettings' a{sa{sv}} without registering the nested type.
Profile ProfileOf(const QDBusArgument& arg) {
  Profile p;
  arg.beginMap();
  while (!arg.atEnd()) {
    QString group;
    QVariantMap values;
    arg.beginMapEntry();
    arg >> group >> values;
    arg.endMapEntry();
    if (group == QLatin1String("connection")) {
      p.id = values.value(QStringLiteral("id")).toString();
      p.type = values.value(QStringLiteral("type")).toString();
    } else if (group == QLatin1String("bluetooth")) {
      p.bluetooth_type = values.value(QStringLiteral("type")).toString();
    }
  }
  arg.endMap();
  return p;
}

// The kinds a dial-up entry stands for: links that are brought up to reach
// the network, not the network itself. Mobile broadband ("gsm", "cdma"),
// PPPoE, Bluetooth dial-up ("dun"; "panu" joins a personal network) and
// VPNs (NetworkManager's plugins and WireGuard).
bool Dials(const Profile& p) {
  static const QStringList kKinds{QStringLiteral("gsm"), QStringLiteral("cdma"),
                                  QStringLiteral("pppoe"), QStringLiteral("vpn"),
                                  QStringLiteral("wireguard")};
  if (kKinds.contains(p.type)) return true;
  return p.type == QLatin1String("bluetooth") && p.bluetooth_type == QLatin1String("dun");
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
    const Profile profile = ProfileOf(reply.arguments().first().value<QDBusArgument>());
    if (!profile.id.isEmpty() && Dials(profile)) names << profile.id;
  }
  return names;
}

}  // namespace vyr
