/*
 * Checks how the interface chooser picks a local IP and MAC from a list of interface descriptions,
 * without touching the real network. Each row supplies NoxInterfaceInfo values built by iface,
 * together with the expected results of chooseIp and chooseMac. The rows show that loopback, down,
 * not running and non-multicast interfaces, and virtual or bridge adapters recognised by name, are
 * passed over. They also show that the MAC and IP may come from different interfaces, and that
 * empty strings come back when nothing fits.
 */
#include <QtTest>

#include "NoxNetworkInterfaces.h"
#include "NoxTestHome.h"

using Flags = QNetworkInterface::InterfaceFlags;
// Registered so a list of interfaces can serve as a data column.
Q_DECLARE_METATYPE(QList<NoxInterfaceInfo>)

namespace {

// The flags of an ordinary usable LAN interface; rows remove one flag to make an interface
// unusable.
const Flags kLan = QNetworkInterface::IsUp | QNetworkInterface::IsRunning | QNetworkInterface::CanBroadcast |
                   QNetworkInterface::CanMulticast;

// The address list defaults to empty, for an interface that has no IPv4 address.
NoxInterfaceInfo iface(Flags flags, const QString& name, const QString& mac, const QStringList& ips = {})
{
    return NoxInterfaceInfo{flags, name, mac, ips};
}

} // namespace

class TestNoxNetworkInterfaces : public QObject
{
    Q_OBJECT
private slots:
    void choose_data();
    void choose();
};

void TestNoxNetworkInterfaces::choose_data()
{
    QTest::addColumn<QList<NoxInterfaceInfo>>("interfaces");
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("mac");

    // The ordinary interface that must win in the rows that put a skipped one before it.
    const auto real = iface(kLan, "以太网", "AA:BB:CC:00:00:01", {"192.168.1.20"});
    QTest::newRow("VMware adapter first")
        << QList<NoxInterfaceInfo>{iface(kLan, "VMware Network Adapter VMnet8", "00:50:56:C0:00:08", {"192.168.56.1"}), real}
        << "192.168.1.20" << "AA:BB:CC:00:00:01";
    QTest::newRow("VirtualBox adapter first")
        << QList<NoxInterfaceInfo>{iface(kLan, "VirtualBox Host-Only Ethernet Adapter", "0A:00:27:00:00:10", {"192.168.99.1"}), real}
        << "192.168.1.20" << "AA:BB:CC:00:00:01";
    QTest::newRow("bridge and vmnet by name, any case")
        << QList<NoxInterfaceInfo>{iface(kLan, "Network Bridge", "02:00:00:00:00:01", {"10.0.0.1"}),
                                   iface(kLan, "vmnet1", "02:00:00:00:00:02", {"10.0.0.2"}), real}
        << "192.168.1.20" << "AA:BB:CC:00:00:01";
    QTest::newRow("loopback is never used")
        << QList<NoxInterfaceInfo>{iface(kLan | QNetworkInterface::IsLoopBack, "lo", "00:00:00:00:00:00", {"127.0.0.1"}), real}
        << "192.168.1.20" << "AA:BB:CC:00:00:01";
    QTest::newRow("down or not running")
        << QList<NoxInterfaceInfo>{iface(kLan & ~Flags(QNetworkInterface::IsUp), "eth1", "02:00:00:00:00:03", {"10.1.0.1"}),
                                   iface(kLan & ~Flags(QNetworkInterface::IsRunning), "eth2", "02:00:00:00:00:04", {"10.2.0.1"}),
                                   real}
        << "192.168.1.20" << "AA:BB:CC:00:00:01";
    QTest::newRow("no multicast (point to point)")
        << QList<NoxInterfaceInfo>{iface(QNetworkInterface::IsUp | QNetworkInterface::IsRunning, "tun0", "", {"10.8.0.2"}), real}
        << "192.168.1.20" << "AA:BB:CC:00:00:01";
    // The MAC comes from the first usable interface even though it has no address, while the IP
    // search moves on to the next.
    QTest::newRow("first usable has no IPv4: MAC from it, IP from the next")
        << QList<NoxInterfaceInfo>{iface(kLan, "wlan0", "AA:BB:CC:00:00:09"), real}
        << "192.168.1.20" << "AA:BB:CC:00:00:09";
    // No interface has every LAN flag, so there is no IP; the MAC falls back to the interface
    // named as Ethernet, not the first in the list.
    QTest::newRow("none usable: MAC of the first Ethernet by name")
        << QList<NoxInterfaceInfo>{iface(QNetworkInterface::IsUp, "Wi-Fi", "AA:00:00:00:00:01", {"10.3.0.1"}),
                                   iface(QNetworkInterface::IsUp, "Ethernet 2", "AA:00:00:00:00:02", {"10.4.0.1"})}
        << QString() << "AA:00:00:00:00:02";
    QTest::newRow("nothing at all") << QList<NoxInterfaceInfo>{} << QString() << QString();
    // Of several addresses, the first one listed is used.
    QTest::newRow("first IPv4 entry of the interface")
        << QList<NoxInterfaceInfo>{iface(kLan, "lan0", "02:00:00:00:00:05", {"10.77.0.1", "10.77.0.9"})}
        << "10.77.0.1" << "02:00:00:00:00:05";
}

void TestNoxNetworkInterfaces::choose()
{
    QFETCH(QList<NoxInterfaceInfo>, interfaces);
    QFETCH(QString, ip);
    QFETCH(QString, mac);
    QCOMPARE(NoxNetworkInterfaces::chooseIp(interfaces), ip);
    QCOMPARE(NoxNetworkInterfaces::chooseMac(interfaces), mac);
}

NOX_TEST_GUILESS_MAIN(TestNoxNetworkInterfaces)
#include "tst_noxnetworkinterfaces.moc"
