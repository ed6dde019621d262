// The connection names the daemon can dial: NetworkManager's connection
// profiles, which it brings up with `nmcli connection up id NAME`.
#pragma once

#include <QDBusConnection>
#include <QStringList>

namespace vyr {

/// The ids of NetworkManager's connection profiles on `bus` that dial: mobile
/// broadband, PPPoE, Bluetooth dial-up and VPN profiles (not Ethernet or
/// Wi-Fi), in the order NetworkManager lists them. Without NetworkManager on
/// the bus (or on any D-Bus error) the list is empty; a profile whose
/// settings cannot be read is left out.
QStringList ListDialUpEntries(QDBusConnection bus = QDBusConnection::systemBus());

}  // namespace vyr
