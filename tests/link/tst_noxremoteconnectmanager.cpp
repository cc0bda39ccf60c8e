/*
 * Runs NoxRemoteConnectManager end to end against two peer processes. The phone peer is bound in
 * the private LAN; it answers UDP messages and HTTP requests, reaches the cloud, and keeps a
 * journal of what it received. The cloud peer acts as account server and relay. initTestCase
 * starts both and signs in once. init resets phone and relay settings, clears both journals, signs
 * in again if a test signed out, and takes the manager singleton; cleanup destroys the manager.
 * Tests provoke traffic through phone control commands, queued pushes and direct calls, then check
 * the manager's signals with QSignalSpy and the journals. The test deletes records handed out by
 * deviceDetached, deviceEjected and devicePolicyDetached.
 */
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

// QSignalSpy arguments of this pointer type are read back with value<NoxBaseFacility*>();
// initTestCase also registers the type at run time.
Q_DECLARE_METATYPE(NoxBaseFacility*)

namespace {
// The id the phone peer is started with; registry records and journal checks use the same value.
const QString kPhoneId = QStringLiteral("PHONE-A");
// The name the phone peer is started with; the LAN handshake reports it back as deviceName.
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
    void handshakeAnswers_data();
    void handshakeAnswers();
    void overlappingPhoneRequests();
    void detachFromThePhone();
    void detachFollowsTheAddress();
    void reconnIsAnswered();
    void reachRspdUpdatesTheStagedDevice_data();
    void reachRspdUpdatesTheStagedDevice();
    void heartbeat();
    void qrKeyRenewedOnSignInAndOut();
    void failedUserHandshake();
    void relayRefusesTheAccept();
    void relayedDisconnect_data();
    void relayedDisconnect();
    void lateOpened();
    void hostileAddresses_data();
    void hostileAddresses();
    void pushRequestGuessingIsLimited();
    void answerAfterTheManagerIsGone();

private:
    // Signs in with the cloud peer's test account. True only when loginResult gives code 0 within
    // 5 s.
    bool signIn();
    // Puts one record into the user's devices through a registry delivery.
    void haveMyDevice(int state, const QString& url);
    // Has the phone ask for a connection through the relay with the manager's current QR key.
    // Returns the record passed to deviceConnected, or null when the request fails or the 8 s wait
    // runs out.
    NoxBaseFacility* connectOverRelayRequest();
    // Journal entries of the phone peer at this path; with a cmd, only those whose JSON body
    // carries that cmd.
    QList<QJsonObject> phoneRequests(const QString& path, const QString& cmd = QString());
    QJsonObject phoneControl(const QString& command, const QJsonObject& args = {});
    // Changes how the relay in the cloud peer behaves: silent fetches, a delayed OPENED, or
    // commands it refuses with a status.
    QJsonObject relayControl(const QJsonObject& args)
    {
        return m_cloud.peer.control(QStringLiteral("set-relay"), args);
    }
    // Queues a push for this PC under the test user. True when the peer answers code 0; a missing
    // code counts as failure.
    bool queuePush(const QJsonObject& push)
    {
        return m_cloud.peer
                   .control("queue-push", {{"uid", NoxCloudTestPeer::kUserId},
                                           {"deviceId", NoxLocalDevice::instance()->deviceName()},
                                           {"push", push}})
                   .value("code")
                   .toInt(-1) == 0;
    }
    // Has the phone send a type 20 UDP message and returns the first connected record within 5 s,
    // or null.
    NoxBaseFacility* connectOnTheLan();

    // One cloud peer process for the whole case.
    NoxCloudTestPeer m_cloud;
    // The phone peer process, started in initTestCase.
    NoxPeerProcess m_phone{NoxPeerProcess::kPhone};
    // Not owned: init takes the singleton and cleanup destroys it.
    NoxRemoteConnectManager* m_manager = nullptr;
};

void TestNoxRemoteConnectManager::initTestCase()
{
    NOX_REQUIRE_PRIVATE_LAN();
    // Needed so QSignalSpy can record signals that carry NoxBaseFacility pointers.
    qRegisterMetaType<NoxBaseFacility*>();
    // The relay answers a held fetch after kPushHoldMs; cleanup waits this long plus 300 ms.
    QVERIFY2(m_cloud.start({"--push-hold-ms", QString::number(kPushHoldMs)}), qPrintable(m_cloud.peer.errorString()));
    // The phone binds its LAN address and UDP port 59632, and talks to the PC's address. It
    // reaches the account server through the given URL and CA certificate path. Its device id,
    // name and owner match the test account.
    QVERIFY2(m_phone.start({"--bind", NoxLan::kPhoneIp, "--udp-port", "59632", "--pc-host", NoxLan::kPcIp,
                            "--device-id", kPhoneId, "--device-name", kPhoneName, "--owner-id",
                            QString::number(NoxCloudTestPeer::kUserId), "--cloud-url", m_cloud.accountUrl(),
                            "--cloud-ca", NOXDISK_DEV_CA_CERT_PATH}),
             qPrintable(m_phone.errorString()));
    // One sign-in here serves every test; init signs in again after any test that signs out.
    QVERIFY(signIn());
}

void TestNoxRemoteConnectManager::init()
{
    // Clears whatever an earlier test set on the phone peer's endpoints and answers.
    QCOMPARE(phoneControl("reset").value("code").toInt(), 0);
    // The relay as it should be (a reset would also end the session).
    QCOMPARE(relayControl({{"silentFetches", false}, {"openedDelayMs", 0}, {"refused", QJsonObject()}})
                 .value("code")
                 .toInt(),
             0);
    // Puts every cloud endpoint back to normal after tests that replaced an answer.
    QVERIFY(m_cloud.setEndpoint("*", {{"mode", "normal"}}));
    QVERIFY(m_phone.clearJournal());
    QVERIFY(m_cloud.peer.clearJournal());
    if (!NoxUser::instance()->isLogin())
        QVERIFY(signIn());
    // A fresh manager, since cleanup destroyed the previous one.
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
    // at(0) is read only after wait succeeded, because of the short-circuit.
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
        // An empty cmd matches every entry at the path.
        if (e.value("path").toString() == path && (cmd.isEmpty() || e.value("json")["cmd"].toString() == cmd))
            found << e;
    }
    return found;
}

// Builds one record for the test user with the given state, device type 2 and the phone's id, name
// and address. It then waits 5 s for updateMyDeviceList. A failing QVERIFY here returns only from
// this helper, so the caller goes on.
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

// The registry lists the phone and the LAN probe reaches it, so it becomes a local StateLan record
// with the account's nickname as owner. Connecting to it then runs the LAN handshake once.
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
    // The second argument of deviceConnected is 0 for this connection.
    QCOMPARE(connected.at(0).at(1).toInt(), 0);
    QCOMPARE(record->deviceName(), kPhoneName);
    // appVersion 120 comes from the phone peer's handshake answer.
    QCOMPARE(record->appVersion(), 120);
    QVERIFY(record->isLocal());
    // The attempt's end is reported once, with 19, the same value relayedOpen expects.
    QTRY_COMPARE(attempts.count(), 1);
    QCOMPARE(attempts.at(0).at(0).toInt(), 19);
    const QList<QJsonObject> handshakes = phoneRequests("/msg/desktopStartConnect");
    QCOMPARE(handshakes.size(), 1);
    QCOMPARE(handshakes[0].value("json")["deviceId"].toString(), NoxLocalDevice::instance()->deviceName());
    bool found = false, local = false;
    QString url;
    // Results come back through the out pointers.
    m_manager->deviceRoute(NoxCloudTestPeer::kUserId, kPhoneId, &found, &local, &url);
    QVERIFY(found && local);
    QCOMPARE(url, record->url());
    // The same device id under another user id is not found.
    m_manager->deviceRoute(NoxCloudTestPeer::kUserId + 1, kPhoneId, &found, &local, &url);
    QVERIFY(!found);
}

// Two deliveries arrive 1 s apart; only the second is published, once, and only after a delay.
void TestNoxRemoteConnectManager::latestDeliveryWins()
{
    QSignalSpy updated(m_manager, &NoxRemoteConnectManager::updateMyDeviceList);
    auto deliver = [this](const QList<QPair<QString, int>>& devices) {
        auto* list = new NoxBaseFacilityList;
        for (const auto& device : devices) {
            auto* record = new NoxBaseFacility(NoxCloudTestPeer::kUserId, device.second, 2, device.first,
                                               device.first, NoxLan::kPhoneIp);
            // Probes to kDeadUrl fail at once, so no record turns into a LAN record.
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
    // The update comes no sooner than 3.8 s after the first delivery, so a staged list is not
    // published at once.
    QVERIFY2(clock.elapsed() >= 3800, qPrintable(QString::number(clock.elapsed())));
    QTest::qWait(1500);
    // Only one update: the first delivery was replaced before it was published.
    QCOMPARE(updated.count(), 1);
    // B and D have state 2 and C has state 3, so the order is D then B (the reverse of delivery),
    // then C.
    QStringList ids;
    for (const NoxBaseFacility& f : m_manager->myDevices())
        ids << f.deviceId();
    // Reachable ones first, in reverse order, then the rest.
    QCOMPARE(ids, QStringList({"D", "B", "C"}));
}

// A delivery that arrives while signed out is dropped. No update comes within the same 3.8 s, and
// the list still holds the earlier phone.
void TestNoxRemoteConnectManager::signedOutKeepsTheList()
{
    haveMyDevice(NoxBaseFacility::StateOnline, kDeadUrl);
    QSignalSpy updated(m_manager, &NoxRemoteConnectManager::updateMyDeviceList);
    NoxUser::instance()->logout();
    auto* list = new NoxBaseFacilityList;
    // A record of user 1 with id OTHER, which must not replace the list.
    list->append(new NoxBaseFacility(1, 2, 2, "OTHER", "other", NoxLan::kPhoneIp));
    m_manager->onReceiveMyUDiskList(list);
    QTest::qWait(3800);
    QCOMPARE(updated.count(), 0);
    QCOMPARE(m_manager->myDevices().size(), 1);
    QCOMPARE(m_manager->myDevices().first().deviceId(), kPhoneId);
    // Signs in again here; otherwise init would do it for the next test.
    QVERIFY(signIn());
}

// answer sets how the phone peer answers a relayed OPEN. reason is the text deviceRefused must
// carry, and is empty when the phone accepts.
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
    // StateOnline with kDeadUrl: the LAN probe fails, so the attempt goes through the relay.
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
        // The phone connects well before the window closes.
        QVERIFY(clock.elapsed() < 4500);
        auto* record = connected.at(0).at(0).value<NoxBaseFacility*>();
        QVERIFY(!record->isLocal());
        // A relayed record is not local and has StateNotSet.
        QCOMPARE(record->state(), int(NoxBaseFacility::StateNotSet));
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(refused.count(), 1, 5000);
        QCOMPARE(refused.at(0).at(1).toString(), reason);
        QCOMPARE(connected.count(), 0);
    }
    // The attempt ends after its full window, even when the phone answered earlier.
    QTRY_VERIFY_WITH_TIMEOUT(!attempts.isEmpty(), 7000);
    // sendTimeout comes at least 4.8 s after connectDevice, even when the phone answered at once.
    QVERIFY2(clock.elapsed() >= 4800, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(attempts.at(0).at(0).toInt(), 19);
    QCOMPARE(failed.count(), 0);
    // Exactly one OPEN went over the relay, in every row.
    QCOMPARE(phoneRequests("/__sim/relayed", "OPEN").size(), 1);
}

// An offline record fails after the attempt's window, reporting its id and name. Neither a relayed
// OPEN nor a LAN handshake is sent.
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

// The phone asks with type 20 or type 15; type 15 carries the manager's QR key as content.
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
    // Address and port come from the phone's side: its LAN address and its HTTP file service port.
    QCOMPARE(record->ip(), QString(NoxLan::kPhoneIp));
    QCOMPARE(record->port(), m_phone.port("http"));
    QVERIFY(record->isLocal());
    QCOMPARE(record->usrId(), NoxCloudTestPeer::kUserId);

    // Asking again reports the same connection; no second record.
    ask();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, 5000);
    // The same pointer: the second ask reuses the existing record.
    QCOMPARE(connected.at(1).at(0).value<NoxBaseFacility*>(), record);
    QCOMPARE(m_manager->connectedDevices().size(), 1);
}

// Each row sets how the phone's handshake endpoint answers and which error text is expected. A
// missing endpoint gives the too-old-app error. An unusable 200 answer and a refusal with code 7
// both give the time-out error.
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
    // Each row's mode applies to the handshake path only.
    endpoint.insert("path", "/msg/desktopStartConnect");
    QCOMPARE(phoneControl("set-endpoint", endpoint).value("code").toInt(), 0);
    QSignalSpy errors(m_manager, &NoxRemoteConnectManager::deviceConnectError);
    QSignalSpy connected(m_manager, &NoxRemoteConnectManager::deviceConnected);
    // The handshake starts when the phone asks with type 20.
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
    // Polling in 200 ms steps checks isEmpty before each wait, so a signal already recorded during
    // the control call still counts.
    while (connected.isEmpty() && clock.elapsed() < 8000)
        connected.wait(200);
    return connected.isEmpty() ? nullptr : connected.at(0).at(0).value<NoxBaseFacility*>();
}

// A relayed request with the current key connects and renews the key once. A request with the
// replaced key is answered REJECT_TOKEN and adds no connection.
void TestNoxRemoteConnectManager::pushRequestNeedsTheCurrentKey()
{
    QSignalSpy renewed(m_manager, &NoxRemoteConnectManager::updateQrRandomKey);
    const int oldKey = m_manager->qrKey();
    NoxBaseFacility* record = connectOverRelayRequest();
    QVERIFY(record);
    QCOMPARE(record->deviceId(), kPhoneId);
    QVERIFY(!record->isLocal()); // its file operations go through the relay
    QCOMPARE(record->ownerName(), QStringLiteral("Demo"));
    // The phone hears the ACCEPT through the relay.
    QTRY_COMPARE_WITH_TIMEOUT(phoneRequests("/__sim/relayed", "ACCEPT").size(), 1, 5000);
    // Exactly one renewal for the accepted key.
    QCOMPARE(renewed.count(), 1);

    // The key in force before the renewal no longer connects anyone.
    QCOMPARE(phoneControl("push-request", {{"uid", NoxCloudTestPeer::kUserId},
                                           {"pcDeviceId", NoxLocalDevice::instance()->deviceName()},
                                           {"token", QString::number(oldKey)}})
                 .value("code")
                 .toInt(),
             0);
    // The manager turns the old key away through the relay.
    QTRY_COMPARE_WITH_TIMEOUT(phoneRequests("/__sim/relayed", "REJECT_TOKEN").size(), 1, 8000);
    QCOMPARE(m_manager->connectedDevices().size(), 1);
}

// A disconnect push from the phone detaches it and stops its photo backup through the static hook.
// The PC answers with DISCONNECTED through the relay.
void TestNoxRemoteConnectManager::pushDisconnectDetaches()
{
    NoxBaseFacility* record = connectOverRelayRequest();
    QVERIFY(record);
    QStringList stopped;
    // The hook is static and outlives this test, and its lambda captures the local list by
    // reference.
    NoxRemoteConnectManager::setPhotoBackupStopper([&stopped](const QString& id) { stopped << id; });
    QSignalSpy detached(m_manager, &NoxRemoteConnectManager::deviceDetached);
    QCOMPARE(phoneControl("push-disconnect", {{"uid", NoxCloudTestPeer::kUserId},
                                              {"pcDeviceId", NoxLocalDevice::instance()->deviceName()}})
                 .value("code")
                 .toInt(),
             0);
    QTRY_COMPARE_WITH_TIMEOUT(detached.count(), 1, 8000);
    // The test owns the detached record and frees it here.
    QScopedPointer<NoxBaseFacility> gone(detached.at(0).at(0).value<NoxBaseFacility*>());
    QCOMPARE(gone->deviceId(), kPhoneId);
    QVERIFY(m_manager->connectedDevices().isEmpty());
    // The phone's photo backup pauses with its link.
    NoxRemoteConnectManager::setPhotoBackupStopper({});
    QCOMPARE(stopped, QStringList{kPhoneId});
    QTRY_COMPARE_WITH_TIMEOUT(phoneRequests("/__sim/relayed", "DISCONNECTED").size(), 1, 5000);
}

// The phone switches to mobile data under policy 0, which asks the user, or policy 1, which
// detaches.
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
        // The record passed to deviceContinueQuery stays connected and shows networkState 0.
        QCOMPARE(query.at(0).at(0).value<NoxBaseFacility*>()->networkState(), 0);
        QCOMPARE(m_manager->connectedDevices().size(), 1);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(detached.count(), 1, 8000);
        // The test owns the detached record.
        QScopedPointer<NoxBaseFacility> gone(detached.at(0).at(0).value<NoxBaseFacility*>());
        QCOMPARE(detached.at(0).at(1).toString(), QString::fromUtf8(NoxRemoteConnectManager::kMobileDataRefusal));
        QVERIFY(m_manager->connectedDevices().isEmpty());
        // The PC ends the link with DISCONNECT through the relay.
        QTRY_COMPARE_WITH_TIMEOUT(phoneRequests("/__sim/relayed", "DISCONNECT").size(), 1, 5000);
    }
    // Every row gets exactly one of the two outcomes.
    QCOMPARE(query.count() + detached.count(), 1);
}

// A LAN connection switches to the relay when a file task times out, and switches back once the
// server's address for the phone is probed. A change of the PC's own address renews the QR key and
// makes every phone non-local.
void TestNoxRemoteConnectManager::routeFollowsTheNetwork()
{
    QSignalSpy connected(m_manager, &NoxRemoteConnectManager::deviceConnected);
    QCOMPARE(phoneControl("send-udp", {{"type", 20}}).value("code").toInt(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 5000);
    const QString url = connected.at(0).at(0).value<NoxBaseFacility*>()->url();

    // A LAN file task timed out: the relay at once, then the server says where the phone
    // is, and a probe there brings the LAN route back.
    QSignalSpy routes(m_manager, &NoxRemoteConnectManager::deviceLocalChanged);
    // Handled within the call: the switch to the relay is already signalled when it returns.
    m_manager->onRemoteOptorTimeout(3, kPhoneId);
    QCOMPARE(routes.count(), 1);
    // deviceLocalChanged carries the id, the local flag and the url; the relay route has an empty
    // url.
    QCOMPARE(routes.at(0).at(1).toBool(), false);
    QCOMPARE(routes.at(0).at(2).toString(), QString());
    QTRY_COMPARE_WITH_TIMEOUT(routes.count(), 2, 5000);
    QCOMPARE(routes.at(1).at(0).toString(), kPhoneId);
    QCOMPARE(routes.at(1).at(1).toBool(), true);
    QCOMPARE(routes.at(1).at(2).toString(), url);
    // The way back came from a single server lookup.
    QCOMPARE(m_cloud.requestsTo("/zavorir/network/ask").size(), 1);

    // The PC's own address changed: a new QR key, and no phone counts as local any more.
    QSignalSpy renewed(m_manager, &NoxRemoteConnectManager::updateQrRandomKey);
    // The signal is emitted directly on the manager's CommManager, and both effects happen before
    // emit returns.
    emit m_manager->commManager()->ipChanged(QStringLiteral("10.77.0.9"));
    QCOMPARE(renewed.count(), 1);
    QCOMPARE(routes.count(), 3);
    QCOMPARE(routes.at(2).at(1).toBool(), false);
    bool found = false, local = true;
    // A null url pointer is allowed when only found and local are wanted.
    m_manager->deviceRoute(NoxCloudTestPeer::kUserId, kPhoneId, &found, &local, nullptr);
    QVERIFY(found && !local);
}

// disconnectAll ejects the phone and stops its photo backup before it returns, then tells the
// local phone on the LAN.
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
    // The test owns the ejected record.
    QScopedPointer<NoxBaseFacility> gone(ejected.at(0).at(0).value<NoxBaseFacility*>());
    QVERIFY(m_manager->connectedDevices().isEmpty());
    // A local phone is told on the LAN.
    QTRY_COMPARE_WITH_TIMEOUT(phoneRequests("/msg/disconnDisk").size(), 1, 5000);
    QCOMPARE(phoneRequests("/msg/disconnDisk")[0].value("json")["deviceId"].toString(),
             NoxLocalDevice::instance()->deviceName());
}

NoxBaseFacility* TestNoxRemoteConnectManager::connectOnTheLan()
{
    QSignalSpy connected(m_manager, &NoxRemoteConnectManager::deviceConnected);
    if (phoneControl("send-udp", {{"type", 20}}).value("code").toInt() != 0)
        return nullptr;
    QElapsedTimer clock;
    clock.start();
    while (connected.isEmpty() && clock.elapsed() < 5000)
        connected.wait(100);
    return connected.isEmpty() ? nullptr : connected.at(0).at(0).value<NoxBaseFacility*>();
}

// answer is the JSON body the phone's handshake endpoint returns; deviceType is the type the
// connected record must carry.
void TestNoxRemoteConnectManager::handshakeAnswers_data()
{
    QTest::addColumn<QJsonObject>("answer");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<int>("deviceType"); // of the connected record
    // The phone announced type 3 on the LAN; an answer without a type keeps it.
    QTest::newRow("full answer") << QJsonObject{{"code", 0},
                                                {"deviceId", kPhoneId},
                                                {"deviceName", kPhoneName},
                                                {"deviceType", 4},
                                                {"appVersion", 130}}
                                 << true << 4;
    QTest::newRow("no device type") << QJsonObject{{"code", 0}, {"deviceId", kPhoneId}, {"deviceName", kPhoneName}}
                                    << true << 3;
    // Success without an id names no phone.
    QTest::newRow("no device id") << QJsonObject{{"code", 0}, {"deviceName", kPhoneName}, {"deviceType", 2}} << false
                                  << 0;
    // An empty id counts the same as a missing one.
    QTest::newRow("empty device id") << QJsonObject{{"code", 0}, {"deviceId", ""}, {"deviceType", 2}} << false << 0;
}

void TestNoxRemoteConnectManager::handshakeAnswers()
{
    QFETCH(QJsonObject, answer);
    QFETCH(bool, connects);
    QFETCH(int, deviceType);
    QCOMPARE(phoneControl("set-endpoint", {{"path", "/msg/desktopStartConnect"}, {"mode", "json"}, {"body", answer}})
                 .value("code")
                 .toInt(),
             0);
    QSignalSpy connected(m_manager, &NoxRemoteConnectManager::deviceConnected);
    QSignalSpy errors(m_manager, &NoxRemoteConnectManager::deviceConnectError);
    // The phone's UDP message announces device type 3, which the record keeps when the answer
    // gives no type.
    QCOMPARE(phoneControl("send-udp", {{"type", 20}, {"deviceType", 3}}).value("code").toInt(), 0);
    if (connects) {
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 5000);
        QCOMPARE(connected.at(0).at(0).value<NoxBaseFacility*>()->deviceType(), deviceType);
        QCOMPARE(errors.count(), 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 5000);
        QCOMPARE(errors.at(0).at(0).toString(), QString::fromUtf8(NoxRemoteConnectManager::kConnectTimeoutError));
        QCOMPARE(connected.count(), 0);
        QVERIFY(m_manager->connectedDevices().isEmpty());
    }
}

// Two phones ask at once while the first one's handshake is slow. Both connect, and the first
// phone's retransmission starts no second handshake.
void TestNoxRemoteConnectManager::overlappingPhoneRequests()
{
    // A second phone on the LAN.
    NoxPeerProcess other{NoxPeerProcess::kPhone};
    // The second phone has its own address but the same UDP port and owner, and it gets no cloud
    // URL.
    QVERIFY2(other.start({"--bind", NoxLan::kOtherPhoneIp, "--udp-port", "59632", "--pc-host", NoxLan::kPcIp,
                          "--device-id", "PHONE-B", "--owner-id", QString::number(NoxCloudTestPeer::kUserId)}),
             qPrintable(other.errorString()));
    // The first phone's hand-shake is slow; meanwhile it asks again (it retransmits) and
    // the other phone asks too.
    QCOMPARE(
        phoneControl("set-endpoint", {{"path", "/msg/desktopStartConnect"}, {"delayMs", 1500}}).value("code").toInt(),
        0);
    QSignalSpy connected(m_manager, &NoxRemoteConnectManager::deviceConnected);
    QCOMPARE(phoneControl("send-udp", {{"type", 20}}).value("code").toInt(), 0);
    // The retransmission is sent only after the first handshake is under way.
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::pathIs("/msg/desktopStartConnect"), 3000));
    // msgNum 1 sets this datagram apart from the first one from the same phone.
    QCOMPARE(phoneControl("send-udp", {{"type", 20}, {"msgNum", 1}}).value("code").toInt(), 0);
    QCOMPARE(other.control("send-udp", {{"type", 20}}).value("code").toInt(), 0);

    // Both connect within 6 s, including the 1.5 s delay.
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, 6000);
    QStringList ids;
    for (const NoxBaseFacility& f : m_manager->connectedDevices())
        ids << f.deviceId();
    ids.sort();
    QCOMPARE(ids, QStringList({kPhoneId, "PHONE-B"}));
    // The retransmission joined the hand-shake under way.
    QCOMPARE(phoneRequests("/msg/desktopStartConnect").size(), 1);
    // Another half second shows that no late third deviceConnected comes.
    QTest::qWait(500);
    QCOMPARE(connected.count(), 2);
}

// A Detach (type 7) from a connected phone's address ends its connection, and the PC answers with
// a DetachRsp (type 8).
void TestNoxRemoteConnectManager::detachFromThePhone()
{
    NoxBaseFacility* record = connectOnTheLan();
    QVERIFY(record);
    QSignalSpy detached(m_manager, &NoxRemoteConnectManager::deviceDetached);
    QCOMPARE(phoneControl("send-udp", {{"type", 7}}).value("code").toInt(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(detached.count(), 1, 5000);
    QScopedPointer<NoxBaseFacility> gone(detached.at(0).at(0).value<NoxBaseFacility*>());
    QCOMPARE(gone->deviceId(), kPhoneId);
    QVERIFY(m_manager->connectedDevices().isEmpty());
    // The PC answers the Detach with a DetachRsp.
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::udpType(8), 3000));
    // A Detach from an address that no connected phone has changes nothing.
    QVERIFY(connectOnTheLan());
    // A phone at another address with no device id set, which was never connected.
    NoxPeerProcess stranger{NoxPeerProcess::kPhone};
    QVERIFY2(stranger.start({"--bind", NoxLan::kOtherPhoneIp, "--udp-port", "59632", "--pc-host", NoxLan::kPcIp}),
             qPrintable(stranger.errorString()));
    QCOMPARE(stranger.control("send-udp", {{"type", 7}}).value("code").toInt(), 0);
    // It also gets the DetachRsp, yet nothing is detached.
    QVERIFY(stranger.waitForJournal(NoxPeerProcess::udpType(8), 3000));
    QCOMPARE(detached.count(), 1);
    QCOMPARE(m_manager->connectedDevices().size(), 1);
}

// A relayed phone has no LAN address until a networkChange push supplies one that the probe
// confirms. Only then does its Detach from that address match.
void TestNoxRemoteConnectManager::detachFollowsTheAddress()
{
    // Connected through the relay: no LAN address yet.
    NoxBaseFacility* record = connectOverRelayRequest();
    QVERIFY(record);
    // Empty, because the relay request carried no LAN address.
    QVERIFY(record->ip().isEmpty());
    // The phone says where it is now; the probe there answers, so it is on the LAN.
    QSignalSpy routes(m_manager, &NoxRemoteConnectManager::deviceLocalChanged);
    QVERIFY(queuePush({{"pushType", 4},
                       {"cmd", "networkChange"},
                       {"deviceId", kPhoneId},
                       {"ip", NoxLan::kPhoneIp},
                       {"port", m_phone.port("http")}}));
    QTRY_COMPARE_WITH_TIMEOUT(routes.count(), 1, 5000);
    QVERIFY(routes.at(0).at(1).toBool());
    QCOMPARE(m_manager->connectedDevices().first().ip(), QString(NoxLan::kPhoneIp));
    // So its Detach from there ends the connection.
    QSignalSpy detached(m_manager, &NoxRemoteConnectManager::deviceDetached);
    QCOMPARE(phoneControl("send-udp", {{"type", 7}}).value("code").toInt(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(detached.count(), 1, 5000);
    QScopedPointer<NoxBaseFacility> gone(detached.at(0).at(0).value<NoxBaseFacility*>());
    QCOMPARE(gone->deviceId(), kPhoneId);
}

// The PC answers a type 11 message from the phone with type 12. The answer carries the test user's
// id and nickname, device type 0 and the PC's LAN address, and is sent to the phone's address.
void TestNoxRemoteConnectManager::reconnIsAnswered()
{
    QCOMPARE(phoneControl("send-udp", {{"type", 11}}).value("code").toInt(), 0);
    QJsonObject answer;
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::udpType(12), 3000, &answer));
    const QJsonObject payload = answer.value("json").toObject();
    QCOMPARE(payload.value("ToIp").toString(), QString(NoxLan::kPhoneIp));
    QCOMPARE(payload.value("DVUsrId").toInt(), NoxCloudTestPeer::kUserId);
    QCOMPARE(payload.value("DVOwnerName").toString(), QString::fromUtf8(NoxCloudTestPeer::kNick));
    // toInt(-1) makes a missing key fail instead of reading as 0.
    QCOMPARE(payload.value("DVDeviceType").toInt(-1), 0);
    QCOMPARE(payload.value("DVIp").toString(), QString(NoxLan::kPcIp));
    // The phone found it well-formed: it acknowledged it, so it is not sent again.
    QTest::qWait(1500);
    int answers = 0;
    for (const QJsonObject& e : m_phone.journal())
        answers += e.value("msgType").toInt(-1) == 12 ? 1 : 0;
    QCOMPARE(answers, 1);
}

// The port text in the phone's type 17 message: the real HTTP port is applied, while a port with a
// path or above 65535 is not.
void TestNoxRemoteConnectManager::reachRspdUpdatesTheStagedDevice_data()
{
    QTest::addColumn<QString>("port"); // "HTTP": the phone's file service port
    QTest::addColumn<bool>("applied");
    QTest::newRow("reachable") << "HTTP" << true;
    QTest::newRow("port with a path") << "80/x" << false;
    QTest::newRow("port out of range") << "70000" << false;
}

void TestNoxRemoteConnectManager::reachRspdUpdatesTheStagedDevice()
{
    QFETCH(QString, port);
    QFETCH(bool, applied);
    // Replaced by the phone's actual HTTP port.
    if (port == "HTTP")
        port = QString::number(m_phone.port("http"));
    QSignalSpy updated(m_manager, &NoxRemoteConnectManager::updateMyDeviceList);
    auto* list = new NoxBaseFacilityList;
    // Staged offline with no address and kDeadUrl, so only the type 17 message can make it local.
    auto* record = new NoxBaseFacility(NoxCloudTestPeer::kUserId, NoxBaseFacility::StateOffline, 2, kPhoneId,
                                       kPhoneName, QString());
    record->setUrl(kDeadUrl);
    list->append(record);
    m_manager->onReceiveMyUDiskList(list);
    // While the list is staged the phone says it is reachable here (its content: its id).
    QCOMPARE(phoneControl("send-udp", {{"type", 17}, {"content", kPhoneId}, {"port", port}}).value("code").toInt(), 0);
    QVERIFY(updated.wait(6000));
    const NoxBaseFacility mine = m_manager->myDevices().first();
    if (applied) {
        QCOMPARE(mine.state(), int(NoxBaseFacility::StateLan));
        QCOMPARE(mine.url(), QStringLiteral("http://%1:%2").arg(NoxLan::kPhoneIp, port));
    } else {
        QCOMPARE(mine.state(), int(NoxBaseFacility::StateOffline));
        QCOMPARE(mine.url(), kDeadUrl);
    }
}

// A heartbeat probes a LAN phone at /file/v2/accessable and asks the server about a relayed one.
// While signed out it sends nothing.
void TestNoxRemoteConnectManager::heartbeat()
{
    // A phone of the user's on the LAN is probed; a relayed one is looked up at the server.
    QVERIFY(connectOnTheLan());
    // The slot is called by name through the meta-object; invokeMethod returns false if no such
    // slot exists.
    QVERIFY(QMetaObject::invokeMethod(m_manager, "onHeartBeatTimeout"));
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::pathIs("/file/v2/accessable"), 3000));
    QVERIFY(m_cloud.requestsTo("/zavorir/network/ask").isEmpty());

    QSignalSpy ejected(m_manager, &NoxRemoteConnectManager::deviceEjected);
    m_manager->disconnectAll();
    QCOMPARE(ejected.count(), 1);
    // The ejected record is freed here.
    delete ejected.at(0).at(0).value<NoxBaseFacility*>();
    NoxBaseFacility* relayed = connectOverRelayRequest();
    QVERIFY(relayed);
    QVERIFY(m_phone.clearJournal());
    QVERIFY(QMetaObject::invokeMethod(m_manager, "onHeartBeatTimeout"));
    QTRY_COMPARE_WITH_TIMEOUT(m_cloud.requestsTo("/zavorir/network/ask").size(), 1, 3000);

    // Signed out: nothing.
    NoxUser::instance()->logout();
    QVERIFY(m_cloud.peer.clearJournal());
    QVERIFY(QMetaObject::invokeMethod(m_manager, "onHeartBeatTimeout"));
    QTest::qWait(1000);
    QVERIFY(m_cloud.requestsTo("/zavorir/network/ask").isEmpty());
}

// The key is renewed on sign-out and on sign-in, and updateQrRandomKey carries the new key. A
// failed sign-in keeps the key.
void TestNoxRemoteConnectManager::qrKeyRenewedOnSignInAndOut()
{
    QSignalSpy renewed(m_manager, &NoxRemoteConnectManager::updateQrRandomKey);
    NoxUser::instance()->logout();
    QTRY_COMPARE_WITH_TIMEOUT(renewed.count(), 1, 5000);
    QCOMPARE(renewed.at(0).at(0).toInt(), m_manager->qrKey());
    QVERIFY(signIn());
    QTRY_COMPARE_WITH_TIMEOUT(renewed.count(), 2, 5000);
    QCOMPARE(renewed.at(1).at(0).toInt(), m_manager->qrKey());
    // A failed sign-in leaves the key alone.
    NoxUser* user = NoxUser::instance();
    // A wrong password makes the login fail; signIn sets the right one again later.
    user->setPassword(QStringLiteral("wrong"));
    QSignalSpy result(user, &NoxUser::loginResult);
    user->login();
    QVERIFY(result.wait(5000));
    QVERIFY(result.at(0).at(0).toInt() != 0);
    QCOMPARE(renewed.count(), 2);
}

// A LAN phone refuses the handshake with code 7. sendTimeout comes within 3 s, but
// deviceConnectFailed comes only after the 4.8 s window.
void TestNoxRemoteConnectManager::failedUserHandshake()
{
    QCOMPARE(phoneControl("set-endpoint", {{"path", "/msg/desktopStartConnect"}, {"mode", "refuse"}, {"code", 7}})
                 .value("code")
                 .toInt(),
             0);
    haveMyDevice(NoxBaseFacility::StateLan, m_phone.url("http"));
    QSignalSpy connected(m_manager, &NoxRemoteConnectManager::deviceConnected);
    QSignalSpy failed(m_manager, &NoxRemoteConnectManager::deviceConnectFailed);
    QSignalSpy attempts(m_manager, &NoxRemoteConnectManager::sendTimeout);
    QElapsedTimer clock;
    clock.start();
    m_manager->connectDevice(kPhoneId);
    // The refusal ends the attempt at once; the failure is reported after the window.
    QTRY_COMPARE_WITH_TIMEOUT(attempts.count(), 1, 3000);
    QVERIFY(clock.elapsed() < 3000);
    QVERIFY(failed.wait(7000));
    QVERIFY2(clock.elapsed() >= 4800, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(failed.at(0).at(0).toString(), kPhoneId);
    QCOMPARE(connected.count(), 0);
    QVERIFY(m_manager->connectedDevices().isEmpty());
}

// The relay rejects the PC's ACCEPT with status 503, so the manager reports the time-out error and
// keeps no connection.
void TestNoxRemoteConnectManager::relayRefusesTheAccept()
{
    QCOMPARE(relayControl({{"refused", QJsonObject{{"ACCEPT", 503}}}}).value("code").toInt(), 0);
    QSignalSpy connected(m_manager, &NoxRemoteConnectManager::deviceConnected);
    QSignalSpy errors(m_manager, &NoxRemoteConnectManager::deviceConnectError);
    QCOMPARE(phoneControl("push-request", {{"uid", NoxCloudTestPeer::kUserId},
                                           {"pcDeviceId", NoxLocalDevice::instance()->deviceName()},
                                           {"token", QString::number(m_manager->qrKey())}})
                 .value("code")
                 .toInt(),
             0);
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 8000);
    QCOMPARE(errors.at(0).at(0).toString(), QString::fromUtf8(NoxRemoteConnectManager::kConnectTimeoutError));
    QCOMPARE(connected.count(), 0);
    QVERIFY(m_manager->connectedDevices().isEmpty());
    // The phone never heard the ACCEPT.
    QVERIFY(phoneRequests("/__sim/relayed", "ACCEPT").isEmpty());
}

// 0 lets the relay pass the DISCONNECT on; 503 is the status it refuses it with.
void TestNoxRemoteConnectManager::relayedDisconnect_data()
{
    QTest::addColumn<int>("relayCode"); // 0: the relay passes the DISCONNECT on
    QTest::newRow("passed on") << 0;
    QTest::newRow("refused by the relay") << 503;
}

void TestNoxRemoteConnectManager::relayedDisconnect()
{
    QFETCH(int, relayCode);
    QVERIFY(connectOverRelayRequest());
    // Only the refusing row changes the relay.
    if (relayCode != 0)
        QCOMPARE(relayControl({{"refused", QJsonObject{{"DISCONNECT", relayCode}}}}).value("code").toInt(), 0);
    QSignalSpy ejected(m_manager, &NoxRemoteConnectManager::deviceEjected);
    QSignalSpy failed(m_manager, &NoxRemoteConnectManager::deviceDisconnectFailed);
    m_manager->disconnectDevice(kPhoneId);
    if (relayCode == 0) {
        QTRY_COMPARE_WITH_TIMEOUT(ejected.count(), 1, 5000);
        QScopedPointer<NoxBaseFacility> gone(ejected.at(0).at(0).value<NoxBaseFacility*>());
        QCOMPARE(gone->deviceId(), kPhoneId);
        QVERIFY(m_manager->connectedDevices().isEmpty());
        QCOMPARE(phoneRequests("/__sim/relayed", "DISCONNECT").size(), 1);
        // The phone peer's status lists no relayed connection left.
        QCOMPARE(phoneControl("status").value("relay")["connections"].toArray().size(), 0);
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 5000);
        QCOMPARE(failed.at(0).at(0).toString(), kPhoneId);
        QCOMPARE(ejected.count(), 0);
        // The phone still counts itself connected, and so does the PC.
        QCOMPARE(m_manager->connectedDevices().size(), 1);
        QCOMPARE(phoneControl("status").value("relay")["connections"].toArray().size(), 1);
    }
}

// OPENED arrives 1.5 s after the window has closed: the attempt fails first, and the late OPENED
// still connects the phone.
void TestNoxRemoteConnectManager::lateOpened()
{
    // The relay holds the phone's answer past the attempt's window.
    QCOMPARE(relayControl({{"openedDelayMs", NoxRemoteConnectManager::kConnectAttemptMs + 1500}}).value("code").toInt(),
             0);
    haveMyDevice(NoxBaseFacility::StateOnline, kDeadUrl);
    QSignalSpy connected(m_manager, &NoxRemoteConnectManager::deviceConnected);
    QSignalSpy failed(m_manager, &NoxRemoteConnectManager::deviceConnectFailed);
    m_manager->connectDevice(kPhoneId);
    QVERIFY(failed.wait(7000));
    QCOMPARE(connected.count(), 0);
    // The phone did accept and counts itself connected: so does the PC once it hears.
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 6000);
    QCOMPARE(connected.at(0).at(0).value<NoxBaseFacility*>()->deviceId(), kPhoneId);
    QCOMPARE(m_manager->connectedDevices().size(), 1);
}

// Each row holds an address or port that must never be probed: user info, a path, a fragment, a
// host name, a shortened dotted form, port 0 and port 65616.
void TestNoxRemoteConnectManager::hostileAddresses_data()
{
    QTest::addColumn<QJsonValue>("ip");
    QTest::addColumn<QJsonValue>("port"); // null: the phone's file service port
    QTest::newRow("userinfo") << QJsonValue("evil.example@10.77.0.2") << QJsonValue();
    QTest::newRow("path") << QJsonValue("10.77.0.3/x?") << QJsonValue();
    QTest::newRow("fragment") << QJsonValue("10.77.0.3#") << QJsonValue();
    QTest::newRow("host name") << QJsonValue("phone.example") << QJsonValue();
    QTest::newRow("short form") << QJsonValue("10.77.2") << QJsonValue();
    QTest::newRow("port 0") << QJsonValue(NoxLan::kPhoneIp) << QJsonValue(0);
    // 65616 is 65536 + 80; cut down to 16 bits it would read as port 80.
    QTest::newRow("port too large") << QJsonValue(NoxLan::kPhoneIp) << QJsonValue(65536 + 80);
}

void TestNoxRemoteConnectManager::hostileAddresses()
{
    QFETCH(QJsonValue, ip);
    QFETCH(QJsonValue, port);
    QVERIFY(connectOverRelayRequest());
    QVERIFY(m_phone.clearJournal());
    QSignalSpy routes(m_manager, &NoxRemoteConnectManager::deviceLocalChanged);
    // A null port stands for the phone's real HTTP port, so in those rows only the address is bad.
    const QJsonValue portValue = port.isNull() ? QJsonValue(m_phone.port("http")) : port;
    // A state push and a server answer both carry addresses.
    QVERIFY(queuePush(
        {{"pushType", 4}, {"cmd", "networkChange"}, {"deviceId", kPhoneId}, {"ip", ip}, {"port", portValue}}));
    // The server's lookup answer carries the same address and port.
    QVERIFY(
        m_cloud.setEndpoint("/zavorir/network/ask",
                            {{"mode", "json"}, {"body", QJsonObject{{"code", 0}, {"ip", ip}, {"port", portValue}}}}));
    // A heartbeat makes the manager ask the server about the relayed phone.
    QVERIFY(QMetaObject::invokeMethod(m_manager, "onHeartBeatTimeout"));
    QTRY_COMPARE_WITH_TIMEOUT(m_cloud.requestsTo("/zavorir/network/ask").size(), 1, 3000);
    // Leaves time for any probe that the push or the server answer might start.
    QTest::qWait(1500);
    // Nothing was asked anywhere, and the phone stays on the relay.
    QVERIFY(phoneRequests("/file/v2/accessable").isEmpty());
    QCOMPARE(routes.count(), 0);
    const NoxBaseFacility record = m_manager->connectedDevices().first();
    QVERIFY(!record.isLocal());
    // A url, if present, never holds the bad address text.
    QVERIFY(record.url().isEmpty() || !record.url().contains(ip.toString()));
}

// All kMaxWrongQrKeys wrong tokens from the phone are rejected. After that even the right key is
// rejected, and the key is not renewed.
void TestNoxRemoteConnectManager::pushRequestGuessingIsLimited()
{
    const int key = m_manager->qrKey();
    auto ask = [this](int token) {
        return phoneControl("push-request", {{"uid", NoxCloudTestPeer::kUserId},
                                             {"pcDeviceId", NoxLocalDevice::instance()->deviceName()},
                                             {"token", QString::number(token)}})
                   .value("code")
                   .toInt(-1) == 0;
    };
    // For a key below 10000, (key + i) % 10000 wraps within four digits and never equals the key
    // while i stays below 10000. For example, key 9998 and i = 3 give 1.
    for (int i = 1; i <= NoxRemoteConnectManager::kMaxWrongQrKeys; ++i)
        QVERIFY(ask((key + i) % 10000));
    QTRY_COMPARE_WITH_TIMEOUT(phoneRequests("/__sim/relayed", "REJECT_TOKEN").size(),
                              NoxRemoteConnectManager::kMaxWrongQrKeys, 10000);
    // The phone that guessed is turned away now even with the right key.
    QVERIFY(ask(key));
    QTRY_COMPARE_WITH_TIMEOUT(phoneRequests("/__sim/relayed", "REJECT_TOKEN").size(),
                              NoxRemoteConnectManager::kMaxWrongQrKeys + 1, 8000);
    QVERIFY(m_manager->connectedDevices().isEmpty());
    // No request was accepted, so the key was not renewed.
    QCOMPARE(m_manager->qrKey(), key);
}

// The handshake takes 800 ms. The manager is destroyed once the handshake has started, and the
// answer arrives within the 1.5 s wait.
void TestNoxRemoteConnectManager::answerAfterTheManagerIsGone()
{
    // The hand-shake is answered after the manager was destroyed: the answer must reach
    // nobody (the sanitizer build catches a call into freed memory).
    QCOMPARE(
        phoneControl("set-endpoint", {{"path", "/msg/desktopStartConnect"}, {"delayMs", 800}}).value("code").toInt(),
        0);
    QCOMPARE(phoneControl("send-udp", {{"type", 20}}).value("code").toInt(), 0);
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::pathIs("/msg/desktopStartConnect"), 3000));
    NoxRemoteConnectManager::destroyInstance();
    QTest::qWait(1500);
    // A fresh manager starts with no connections; the late answer added none.
    m_manager = NoxRemoteConnectManager::instance();
    QVERIFY(m_manager->connectedDevices().isEmpty());
}

NOX_TEST_GUILESS_MAIN(TestNoxRemoteConnectManager)
#include "tst_noxremoteconnectmanager.moc"
