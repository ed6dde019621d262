// The dial-up list against a fake NetworkManager on a private bus.
#include "config/dialup_list.h"

#include <QDBusMetaType>
#include <QTest>

#include "config/test_bus.h"

using vyr::test::TestBus;
using NMSettings = QMap<QString, QVariantMap>;
Q_DECLARE_METATYPE(NMSettings)

class DialUpListTest : public QObject {
  Q_OBJECT

  std::unique_ptr<TestBus> bus_;

 private slots:
  void initTestCase() { qDBusRegisterMetaType<NMSettings>(); }
  void init() {
    bus_ = std::make_unique<TestBus>();
    QString why;
    if (!bus_->Start(&why)) QSKIP(qPrintable(why));
  }
  void cleanup() { bus_.reset(); }

  void no_network_manager_gives_an_empty_list() {
    QVERIFY(vyr::ListDialUpEntries(bus_->connection()).isEmpty());
  }

  void profiles_in_the_order_listed() {
    QString why;
    if (!bus_->StartTemplate(QStringLiteral("networkmanager"),
                             QStringLiteral("org.freedesktop.NetworkManager"), &why)) {
      QSKIP(qPrintable(why));
    }
    QVERIFY(vyr::ListDialUpEntries(bus_->connection()).isEmpty());
    const QStringList ids{QStringLiteral("МТС модем"), QStringLiteral("gsm-backup"),
                          QStringLiteral("Wired connection 1")};
    for (const QString& id : ids) {
      NMSettings settings;
      settings[QStringLiteral("connection")] =
          QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("type"), QStringLiteral("gsm")}};
      QCOMPARE(bus_->Call(QStringLiteral("org.freedesktop.NetworkManager"),
                          QStringLiteral("/org/freedesktop/NetworkManager/Settings"),
                          QStringLiteral("org.freedesktop.NetworkManager.Settings"),
                          QStringLiteral("AddConnection"), {QVariant::fromValue(settings)}),
               QString());
    }
    QCOMPARE(vyr::ListDialUpEntries(bus_->connection()), ids);
  }
};

QTEST_GUILESS_MAIN(DialUpListTest)
#include "dialup_list_test.moc"
