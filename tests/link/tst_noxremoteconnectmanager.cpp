#include <QElapsedTimer>
#include <QtTest>

#include "CommManager.h"
#include "NoxBaseFacility.h"
#include "NoxBaseFacilityList.h"
#include "NoxCloudTestPeer.h"
#include "NoxDiskManager.h"
#include "NoxLanTestSupport.h"
#include "NoxLocalDevice.h"
#include "NoxRemoteConnectManager.h"
#include "NoxTestHome.h"
#include "NoxUser.h"

Q_DECLARE_METATYPE(NoxBaseFacility*)

namespace {
const QString kPhoneId = QStringLiteral("PHONE-A");
const QString kPhoneName = QStringLiteral("小明的手机");
// The relay answers a held fetch after this long at the latest.
constexpr int kPushHoldMs = 500;
// A LAN address where nothing listens: probes there fail at once.
const QString kDeadUrl = QStringLiteral("http://10.77.0.2:1");
} // namespace

// The connection manager end to end: the phone peer in the private LAN, the cloud peer as
// account server and relay.
class TestNoxRemoteConnectManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void myDevicesFromTheRegistry();
    void latestDeliveryWins();
    void signedOutKeepsTheList();
    void relayedOpen_data();
    void relayedOpen();
    void offlineDeviceFails();
    void phoneAsksOnTheLan_data();
    void phoneAsksOnTheLan();
    void phoneHandshakeFailures_data();
    void phoneHandshakeFailures();
    void pushRequestNeedsTheCurrentKey();
    void pushDisconnectDetaches();
    void mobileDataPolicy_data();
    void mobileDataPolicy();
    void routeFollowsTheNetwork();
    void userEndsConnections();

private:
    bool signIn();
    // Puts one record into the user's devices through a registry delivery.
    void haveMyDevice(int state, const QString& url);
    NoxBaseFacility* connectOverRelayRequest();
    QList<QJsonObject> phoneRequests(const QString& path, const QString& cmd = QString());
    QJsonObject phoneControl(const QString& command, const QJsonObject& args = {});

    NoxCloudTestPeer m_cloud;
    NoxPeerProcess m_phone{NoxPeerProcess::kPhone};
    NoxRemoteConnectManager* m_manager = nullptr;
};

void TestNoxRemoteConnectManager::initTestCase()
{
    NOX_REQUIRE_PRIVATE_LAN();
    qRegisterMetaType<NoxBaseFacility*>();
    QVERIFY2(m_cloud.start({"--push-hold-ms", QString::number(kPushHoldMs)}), qPrintable(m_cloud.peer.errorString()));
    QVERIFY2(m_phone.start({"--bind", NoxLan::kPhoneIp, "--udp-port", "59632", "--pc-host", NoxLan::kPcIp,
                            "--device-id", kPhoneId, "--device-name", kPhoneName, "--owner-id",
                            QString::number(NoxCloudTestPeer::kUserId), "--cloud-url", m_cloud.accountUrl(),
                            "--cloud-ca", NOXDISK_DEV_CA_CERT_PATH}),
             qPrintable(m_phone.errorString()));
    QVERIFY(signIn());
}

void TestNoxRemoteConnectManager::init()
{
    QCOMPARE(phoneControl("reset").value("code").toInt(), 0);
    QVERIFY(m_phone.clearJournal());
    QVERIFY(m_cloud.peer.clearJournal());
    if (!NoxUser::instance()->isLogin())
        QVERIFY(signIn());
    m_manager = NoxRemoteConnectManager::instance();
}

void TestNoxRemoteConnectManager::cleanup()
{
    NoxRemoteConnectManager::destroyInstance();
    m_manager = nullptr;
    // The relay cannot tell that the old push fetch is gone until its hold ends; let it end,
    // so that it takes no push meant for the next test.
    QTest::qWait(kPushHoldMs + 300);
}

bool TestNoxRemoteConnectManager::signIn()
{
    NoxUser* user = NoxUser::instance();
    user->setPhone(QLatin1String(NoxCloudTestPeer::kPhone));
    user->setPassword(QLatin1String(NoxCloudTestPeer::kPassword));
    QSignalSpy result(user, &NoxUser::loginResult);
    user->login();
    return result.wait(5000) && result.at(0).at(0).toInt() == 0;
}

QJsonObject TestNoxRemoteConnectManager::phoneControl(const QString& command, const QJsonObject& args)
{
    return m_phone.control(command, args);
}

QList<QJsonObject> TestNoxRemoteConnectManager::phoneRequests(const QString& path, const QString& cmd)
{
    QList<QJsonObject> found;
    for (const QJsonObject& e : m_phone.journal()) {
        if (e.value("path").toString() == path && (cmd.isEmpty() || e.value("json")["cmd"].toString() == cmd))
            found << e;
    }
    return found;
}

void TestNoxRemoteConnectManager::haveMyDevice(int state, const QString& url)
{
    QSignalSpy updated(m_manager, &NoxRemoteConnectManager::updateMyDeviceList);
    auto* list = new NoxBaseFacilityList;
    auto* record = new NoxBaseFacility(NoxCloudTestPeer::kUserId, state, 2, kPhoneId, kPhoneName, NoxLan::kPhoneIp);
    record->setUrl(url);
    list->append(record);
    m_manager->onReceiveMyUDiskList(list);
    QVERIFY(updated.wait(5000));
}

void TestNoxRemoteConnectManager::myDevicesFromTheRegistry()
{
    QSignalSpy updated(m_manager, &NoxRemoteConnectManager::updateMyDeviceList);
    QSignalSpy connected(m_manager, &NoxRemoteConnectManager::deviceConnected);
    QSignalSpy attempts(m_manager, &NoxRemoteConnectManager::sendTimeout);
    // The server lists the phone; the probe on the LAN finds it there.
    NoxDiskManager::instance()->reportNetworkInfo();
    QVERIFY(updated.wait(8000));
    QList<NoxBaseFacility> mine = m_manager->myDevices();
    QCOMPARE(mine.size(), 1);
    QCOMPARE(mine[0].deviceId(), kPhoneId);
    QCOMPARE(mine[0].state(), int(NoxBaseFacility::StateLan));
    QVERIFY(mine[0].isLocal());
    QCOMPARE(mine[0].ownerName(), QString::fromUtf8(NoxCloudTestPeer::kNick));

    // Device ids are matched without regard to case.
    m_manager->connectDevice(kPhoneId.toLower());
    QVERIFY(connected.wait(5000));
    auto* record = connected.at(0).at(0).value<NoxBaseFacility*>();
    QCOMPARE(connected.at(0).at(1).toInt(), 0);
    QCOMPARE(record->deviceName(), kPhoneName);
    QCOMPARE(record->appVersion(), 120);
    QVERIFY(record->isLocal());
    QTRY_COMPARE(attempts.count(), 1);
    QCOMPARE(attempts.at(0).at(0).toInt(), 19);
    const QList<QJsonObject> handshakes = phoneRequests("/msg/desktopStartConnect");
    QCOMPARE(handshakes.size(), 1);
    QCOMPARE(handshakes[0].value("json")["deviceId"].toString(), NoxLocalDevice::instance()->deviceName());
    bool found = false, local = false;
    QString url;
    m_manager->deviceRoute(NoxCloudTestPeer::kUserId, kPhoneId, &found, &local, &url);
    QVERIFY(found && local);
    QCOMPARE(url, record->url());
    m_manager->deviceRoute(NoxCloudTestPeer::kUserId + 1, kPhoneId, &found, &local, &url);
    QVERIFY(!found);
}

void TestNoxRemoteConnectManager::latestDeliveryWins()
{
    QSignalSpy updated(m_manager, &NoxRemoteConnectManager::updateMyDeviceList);
    auto deliver = [this](const QList<QPair<QString, int>>& devices) {
        auto* list = new NoxBaseFacilityList;
        for (const auto& device : devices) {
            auto* record = new NoxBaseFacility(NoxCloudTestPeer::kUserId, device.second, 2, device.first,
                                               device.first, NoxLan::kPhoneIp);
            record->setUrl(kDeadUrl);
            list->append(record);
        }
        m_manager->onReceiveMyUDiskList(list);
    };
    QElapsedTimer clock;
    clock.start();
    deliver({{"OLD", 2}});
    QTest::qWait(1000);
    deliver({{"B", 2}, {"C", 3}, {"D", 2}});
    QVERIFY(updated.wait(5000));
    QVERIFY2(clock.elapsed() >= 3800, qPrintable(QString::number(clock.elapsed())));
    QTest::qWait(1500);
    QCOMPARE(updated.count(), 1);
    QStringList ids;
    for (const NoxBaseFacility& f : m_manager->myDevices())
        ids << f.deviceId();
    // Reachable ones first, in reverse order, then the rest.
    QCOMPARE(ids, QStringList({"D", "B", "C"}));
}

void TestNoxRemoteConnectManager::signedOutKeepsTheList()
{
    haveMyDevice(NoxBaseFacility::StateOnline, kDeadUrl);
    QSignalSpy updated(m_manager, &NoxRemoteConnectManager::updateMyDeviceList);
    NoxUser::instance()->logout();
    auto* list = new NoxBaseFacilityList;
    list->append(new NoxBaseFacility(1, 2, 2, "OTHER", "other", NoxLan::kPhoneIp));
    m_manager->onReceiveMyUDiskList(list);
    QTest::qWait(3800);
    QCOMPARE(updated.count(), 0);
    QCOMPARE(m_manager->myDevices().size(), 1);
    QCOMPARE(m_manager->myDevices().first().deviceId(), kPhoneId);
    QVERIFY(signIn());
}

void TestNoxRemoteConnectManager::relayedOpen_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("reason"); // empty: connected
    QTest::newRow("accepted") << "accept" << QString();
    QTest::newRow("refused") << "refuse" << QString::fromUtf8(NoxRemoteConnectManager::kManualRefusal);
    QTest::newRow("mobile data") << "mobile-data" << QString::fromUtf8(NoxRemoteConnectManager::kMobileDataRefusal);
}

void TestNoxRemoteConnectManager::relayedOpen()
{
    QFETCH(QString, answer);
    QFETCH(QString, reason);
    QCOMPARE(phoneControl("set-open-answer", {{"answer", answer}}).value("code").toInt(), 0);
    haveMyDevice(NoxBaseFacility::StateOnline, kDeadUrl);
    QSignalSpy connected(m_manager, &NoxRemoteConnectManager::deviceConnected);
    QSignalSpy refused(m_manager, &NoxRemoteConnectManager::deviceRefused);
    QSignalSpy failed(m_manager, &NoxRemoteConnectManager::deviceConnectFailed);
    QSignalSpy attempts(m_manager, &NoxRemoteConnectManager::sendTimeout);
    QElapsedTimer clock;
    clock.start();
    m_manager->connectDevice(kPhoneId);

    if (reason.isEmpty()) {
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 5000);
        QVERIFY(clock.elapsed() < 4500);
        auto* record = connected.at(0).at(0).value<NoxBaseFacility*>();
        QVERIFY(!record->isLocal());
        QCOMPARE(record->state(), int(NoxBaseFacility::StateNotSet));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(refused.count(), 1, 5000);
        QCOMPARE(refused.at(0).at(1).toString(), reason);
        QCOMPARE(connected.count(), 0);
    }
    // The attempt ends after its full window, even when the phone answered earlier.
    QTRY_VERIFY_WITH_TIMEOUT(!attempts.isEmpty(), 7000);
    QVERIFY2(clock.elapsed() >= 4800, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(attempts.at(0).at(0).toInt(), 19);
    QCOMPARE(failed.count(), 0);
    QCOMPARE(phoneRequests("/__sim/relayed", "OPEN").size(), 1);
}

void TestNoxRemoteConnectManager::offlineDeviceFails()
{
    haveMyDevice(NoxBaseFacility::StateOffline, kDeadUrl);
    QSignalSpy failed(m_manager, &NoxRemoteConnectManager::deviceConnectFailed);
    QElapsedTimer clock;
    clock.start();
    m_manager->connectDevice(kPhoneId);
    QVERIFY(failed.wait(7000));
    QVERIFY2(clock.elapsed() >= 4800, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(failed.at(0).at(0).toString(), kPhoneId);
    QCOMPARE(failed.at(0).at(1).toString(), kPhoneName);
    QVERIFY(phoneRequests("/__sim/relayed").isEmpty());
    QVERIFY(phoneRequests("/msg/desktopStartConnect").isEmpty());
}

void TestNoxRemoteConnectManager::phoneAsksOnTheLan_data()
{
    QTest::addColumn<int>("type");
    QTest::newRow("DoConn") << 20;
    QTest::newRow("QrConnReq") << 15;
}

void TestNoxRemoteConnectManager::phoneAsksOnTheLan()
{
    QFETCH(int, type);
    QSignalSpy connected(m_manager, &NoxRemoteConnectManager::deviceConnected);
    auto ask = [&] {
        QJsonObject args{{"type", type}};
        if (type == 15)
            args.insert("content", QString::number(m_manager->qrKey()));
        QCOMPARE(phoneControl("send-udp", args).value("code").toInt(), 0);
    };
    ask();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 5000);
    auto* record = connected.at(0).at(0).value<NoxBaseFacility*>();
    QCOMPARE(record->deviceId(), kPhoneId);
    QCOMPARE(record->ip(), QString(NoxLan::kPhoneIp));
    QCOMPARE(record->port(), m_phone.port("http"));
    QVERIFY(record->isLocal());
    QCOMPARE(record->usrId(), NoxCloudTestPeer::kUserId);

    // Asking again reports the same connection; no second record.
    ask();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, 5000);
    QCOMPARE(connected.at(1).at(0).value<NoxBaseFacility*>(), record);
    QCOMPARE(m_manager->connectedDevices().size(), 1);
}

void TestNoxRemoteConnectManager::phoneHandshakeFailures_data()
{
    QTest::addColumn<QJsonObject>("endpoint");
    QTest::addColumn<QString>("error");
    QTest::newRow("older app (404 page)") << QJsonObject{{"mode", "missing"}}
                                          << QString::fromUtf8(NoxRemoteConnectManager::kTooOldAppError);
    QTest::newRow("unusable answer (like a time-out)")
        << QJsonObject{{"mode", "garbage"}, {"status", 200}}
        << QString::fromUtf8(NoxRemoteConnectManager::kConnectTimeoutError);
    QTest::newRow("refused") << QJsonObject{{"mode", "refuse"}, {"code", 7}}
                             << QString::fromUtf8(NoxRemoteConnectManager::kConnectTimeoutError);
}

void TestNoxRemoteConnectManager::phoneHandshakeFailures()
{
    QFETCH(QJsonObject, endpoint);
    QFETCH(QString, error);
    endpoint.insert("path", "/msg/desktopStartConnect");
    QCOMPARE(phoneControl("set-endpoint", endpoint).value("code").toInt(), 0);
    QSignalSpy errors(m_manager, &NoxRemoteConnectManager::deviceConnectError);
    QSignalSpy connected(m_manager, &NoxRemoteConnectManager::deviceConnected);
    QCOMPARE(phoneControl("send-udp", {{"type", 20}}).value("code").toInt(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 5000);
    QCOMPARE(errors.at(0).at(0).toString(), error);
    QCOMPARE(connected.count(), 0);
    QVERIFY(m_manager->connectedDevices().isEmpty());
}

NoxBaseFacility* TestNoxRemoteConnectManager::connectOverRelayRequest()
{
    QSignalSpy connected(m_manager, &NoxRemoteConnectManager::deviceConnected);
    const QJsonObject asked = phoneControl(
        "push-request", {{"uid", NoxCloudTestPeer::kUserId},
                         {"pcDeviceId", NoxLocalDevice::instance()->deviceName()},
                         {"token", QString::number(m_manager->qrKey())}});
    if (asked.value("code").toInt(-1) != 0)
        return nullptr;
    // The control call runs an event loop: the connection may already be in.
    QElapsedTimer clock;
    clock.start();
    while (connected.isEmpty() && clock.elapsed() < 8000)
        connected.wait(200);
    return connected.isEmpty() ? nullptr : connected.at(0).at(0).value<NoxBaseFacility*>();
}

void TestNoxRemoteConnectManager::pushRequestNeedsTheCurrentKey()
{
    QSignalSpy renewed(m_manager, &NoxRemoteConnectManager::updateQrRandomKey);
    const int oldKey = m_manager->qrKey();
    NoxBaseFacility* record = connectOverRelayRequest();
    QVERIFY(record);
    QCOMPARE(record->deviceId(), kPhoneId);
    QVERIFY(!record->isLocal()); // its file operations go through the relay
    QCOMPARE(record->ownerName(), QStringLiteral("Demo"));
    QTRY_COMPARE_WITH_TIMEOUT(phoneRequests("/__sim/relayed", "ACCEPT").size(), 1, 5000);
    QCOMPARE(renewed.count(), 1);

    // The key in force before the renewal no longer connects anyone.
    QCOMPARE(phoneControl("push-request", {{"uid", NoxCloudTestPeer::kUserId},
                                           {"pcDeviceId", NoxLocalDevice::instance()->deviceName()},
                                           {"token", QString::number(oldKey)}})
                 .value("code")
                 .toInt(),
             0);
    QTRY_COMPARE_WITH_TIMEOUT(phoneRequests("/__sim/relayed", "REJECT_TOKEN").size(), 1, 8000);
    QCOMPARE(m_manager->connectedDevices().size(), 1);
}

void TestNoxRemoteConnectManager::pushDisconnectDetaches()
{
    NoxBaseFacility* record = connectOverRelayRequest();
    QVERIFY(record);
    QStringList stopped;
    NoxRemoteConnectManager::setPhotoBackupStopper([&stopped](const QString& id) { stopped << id; });
    QSignalSpy detached(m_manager, &NoxRemoteConnectManager::deviceDetached);
    QCOMPARE(phoneControl("push-disconnect", {{"uid", NoxCloudTestPeer::kUserId},
                                              {"pcDeviceId", NoxLocalDevice::instance()->deviceName()}})
                 .value("code")
                 .toInt(),
             0);
    QTRY_COMPARE_WITH_TIMEOUT(detached.count(), 1, 8000);
    QScopedPointer<NoxBaseFacility> gone(detached.at(0).at(0).value<NoxBaseFacility*>());
    QCOMPARE(gone->deviceId(), kPhoneId);
    QVERIFY(m_manager->connectedDevices().isEmpty());
    // The phone's photo backup pauses with its link.
    NoxRemoteConnectManager::setPhotoBackupStopper({});
    QCOMPARE(stopped, QStringList{kPhoneId});
    QTRY_COMPARE_WITH_TIMEOUT(phoneRequests("/__sim/relayed", "DISCONNECTED").size(), 1, 5000);
}

void TestNoxRemoteConnectManager::mobileDataPolicy_data()
{
    QTest::addColumn<int>("policy");
    QTest::newRow("ask: go on?") << 0;
    QTest::newRow("refused: detached") << 1;
}

void TestNoxRemoteConnectManager::mobileDataPolicy()
{
    QFETCH(int, policy);
    QVERIFY(connectOverRelayRequest());
    QSignalSpy query(m_manager, &NoxRemoteConnectManager::deviceContinueQuery);
    QSignalSpy detached(m_manager, &NoxRemoteConnectManager::devicePolicyDetached);
    QCOMPARE(phoneControl("set-network", {{"networkState", 0}, {"policy", policy}, {"uid", NoxCloudTestPeer::kUserId},
                                          {"pcDeviceId", NoxLocalDevice::instance()->deviceName()}})
                 .value("code")
                 .toInt(),
             0);
    if (policy == 0) {
        QTRY_COMPARE_WITH_TIMEOUT(query.count(), 1, 8000);
        QCOMPARE(query.at(0).at(0).value<NoxBaseFacility*>()->networkState(), 0);
        QCOMPARE(m_manager->connectedDevices().size(), 1);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(detached.count(), 1, 8000);
        QScopedPointer<NoxBaseFacility> gone(detached.at(0).at(0).value<NoxBaseFacility*>());
        QCOMPARE(detached.at(0).at(1).toString(), QString::fromUtf8(NoxRemoteConnectManager::kMobileDataRefusal));
        QVERIFY(m_manager->connectedDevices().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(phoneRequests("/__sim/relayed", "DISCONNECT").size(), 1, 5000);
    }
    QCOMPARE(query.count() + detached.count(), 1);
}

void TestNoxRemoteConnectManager::routeFollowsTheNetwork()
{
    QSignalSpy connected(m_manager, &NoxRemoteConnectManager::deviceConnected);
    QCOMPARE(phoneControl("send-udp", {{"type", 20}}).value("code").toInt(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 5000);
    const QString url = connected.at(0).at(0).value<NoxBaseFacility*>()->url();

    // A LAN file task timed out: the relay at once, then the server says where the phone
    // is, and a probe there brings the LAN route back.
    QSignalSpy routes(m_manager, &NoxRemoteConnectManager::deviceLocalChanged);
    m_manager->onRemoteOptorTimeout(3, kPhoneId);
    QCOMPARE(routes.count(), 1);
    QCOMPARE(routes.at(0).at(1).toBool(), false);
    QCOMPARE(routes.at(0).at(2).toString(), QString());
    QTRY_COMPARE_WITH_TIMEOUT(routes.count(), 2, 5000);
    QCOMPARE(routes.at(1).at(0).toString(), kPhoneId);
    QCOMPARE(routes.at(1).at(1).toBool(), true);
    QCOMPARE(routes.at(1).at(2).toString(), url);
    QCOMPARE(m_cloud.requestsTo("/zavorir/network/ask").size(), 1);

    // The PC's own address changed: a new QR key, and no phone counts as local any more.
    QSignalSpy renewed(m_manager, &NoxRemoteConnectManager::updateQrRandomKey);
    emit m_manager->commManager()->ipChanged(QStringLiteral("10.77.0.9"));
    QCOMPARE(renewed.count(), 1);
    QCOMPARE(routes.count(), 3);
    QCOMPARE(routes.at(2).at(1).toBool(), false);
    bool found = false, local = true;
    m_manager->deviceRoute(NoxCloudTestPeer::kUserId, kPhoneId, &found, &local, nullptr);
    QVERIFY(found && !local);
}

void TestNoxRemoteConnectManager::userEndsConnections()
{
    QSignalSpy connected(m_manager, &NoxRemoteConnectManager::deviceConnected);
    QCOMPARE(phoneControl("send-udp", {{"type", 20}}).value("code").toInt(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 5000);
    QSignalSpy ejected(m_manager, &NoxRemoteConnectManager::deviceEjected);
    QStringList stopped;
    NoxRemoteConnectManager::setPhotoBackupStopper([&stopped](const QString& id) { stopped << id; });
    m_manager->disconnectAll();
    NoxRemoteConnectManager::setPhotoBackupStopper({});
    QCOMPARE(ejected.count(), 1);
    QCOMPARE(stopped.size(), 1);
    QScopedPointer<NoxBaseFacility> gone(ejected.at(0).at(0).value<NoxBaseFacility*>());
    QVERIFY(m_manager->connectedDevices().isEmpty());
    // A local phone is told on the LAN.
    QTRY_COMPARE_WITH_TIMEOUT(phoneRequests("/msg/disconnDisk").size(), 1, 5000);
    QCOMPARE(phoneRequests("/msg/disconnDisk")[0].value("json")["deviceId"].toString(),
             NoxLocalDevice::instance()->deviceName());
}

NOX_TEST_GUILESS_MAIN(TestNoxRemoteConnectManager)
#include "tst_noxremoteconnectmanager.moc"
