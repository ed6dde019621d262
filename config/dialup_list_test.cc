// The dial-up list against a fake NetworkManager on a private bus.
#include "config/dialup_list.h"

#include <QDBusMetaType>
#include <QTest>

#include "tests/support/test_bus.h"

using vyr::test::TestBus;
using NMSettings = QMap<QString, QVariantMap>;
// Lets the nested map travel inside a QVariant; the D-Bus registration in initTestCase adds how it
// is marshalled.
Q_DECLARE_METATYPE(NMSettings)

class DialUpListTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TestBus> bus_;

 private slots:
  void initTestCase() { qDBusRegisterMetaType<NMSettings>(); }
  // Each test gets a fresh private bus, so profiles added by one are not seen by another. Where no
  // bus can be started the test is skipped, not failed.
  void init() {
    bus_ = std::make_unique<TestBus>();
    QString why;
    if (!bus_->Start(&why)) QSKIP(qPrintable(why));
  }
  void cleanup() { bus_.reset(); }

  // Nothing owns the NetworkManager name on this bus, so the query has to end in an empty list and
  // not in an error.
  void no_network_manager_gives_an_empty_list() {
    QVERIFY(vyr::ListDialUpEntries(bus_->connection()).isEmpty());
  }

  // Profiles of the kinds that dial (mobile broadband, PPPoE, Bluetooth
  // dial-up, VPN) in the order listed; Ethernet, Wi-Fi and a Bluetooth
  // personal network are left out.
  void dialling_profiles_in_the_order_listed() {
    QString why;
    if (!bus_->StartTemplate(QStringLiteral("networkmanager"),
                             QStringLiteral("org.freedesktop.NetworkManager"), &why)) {
      QSKIP(qPrintable(why));
    }
    // The service is running but has no profiles yet, so whatever is listed below comes from the
    // loop.
    QVERIFY(vyr::ListDialUpEntries(bus_->connection()).isEmpty());
    struct Profile {
      const char* id;
      const char* type;
      const char* bluetooth;  // bluetooth.type, or null
    };
    // Ten profiles with the wanted and unwanted kinds mixed, so a wrong filter or a changed order
    // shows up. The Cyrillic name checks that UTF-8 survives the trip.
    const Profile profiles[] = {
        {"Wired connection 1", "802-3-ethernet", nullptr},
        {"МТС модем", "gsm", nullptr},
        {"office wifi", "802-11-wireless", nullptr},
        {"cdma-backup", "cdma", nullptr},
        {"dsl", "pppoe", nullptr},
        {"phone dun", "bluetooth", "dun"},
        {"phone pan", "bluetooth", "panu"},
        {"office vpn", "vpn", nullptr},
        {"wg0", "wireguard", nullptr},
        {"bridge", "bridge", nullptr},
    };
    for (const Profile& p : profiles) {
      NMSettings settings;
      settings[QStringLiteral("connection")] =
          QVariantMap{{QStringLiteral("id"), QString::fromUtf8(p.id)},
                      {QStringLiteral("type"), QString::fromLatin1(p.type)}};
      // The two Bluetooth profiles share one connection type; this extra section alone tells "dun"
      // from "panu".
      if (p.bluetooth != nullptr) {
        settings[QStringLiteral("bluetooth")] =
            QVariantMap{{QStringLiteral("type"), QString::fromLatin1(p.bluetooth)}};
      }
      QCOMPARE(bus_->Call(QStringLiteral("org.freedesktop.NetworkManager"),
                          QStringLiteral("/org/freedesktop/NetworkManager/Settings"),
                          QStringLiteral("org.freedesktop.NetworkManager.Settings"),
                          QStringLiteral("AddConnection"), {QVariant::fromValue(settings)}),
               QString());
    }
    // Six of the ten remain, in the order added; the WireGuard profile counts as a VPN, the bridge
    // does not.
    QCOMPARE(vyr::ListDialUpEntries(bus_->connection()),
             (QStringList{"МТС модем", "cdma-backup", "dsl", "phone dun", "office vpn", "wg0"}));
  }
};

// Runs with a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(DialUpListTest)
#include "dialup_list_test.moc"
