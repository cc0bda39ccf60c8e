#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSemaphore>
#include <QThreadPool>
#include <QUdpSocket>
#include <QtTest>

#include "CommManager.h"
#include "MsgPacket.h"
#include "NoxDiskMessage.h"
#include "NoxLanTestSupport.h"
#include "NoxLocalDevice.h"
#include "NoxRemoteConnectManager.h"
#include "NoxTestHome.h"
#include "RecordingConnectManager.h"
#include "RecvMsgRunnable.h"
#include "SendMsgRunnable.h"

namespace {

QByteArray phoneMessage(int type, int msgNum = 0, const QString& content = QString(), int version = 1,
                        const QString& toIp = NoxLan::kPcIp)
{
    QJsonObject o{{"Version", version}, {"MsgType", type}, {"MsgNum", msgNum},      {"FromIp", NoxLan::kPhoneIp},
                  {"ToIp", toIp},       {"UDUsrId", 77},   {"UDOwnerName", "小明"}, {"UDDeviceType", 2},
                  {"UDIp", "1.1.1.1"},  {"UDPort", "8080"}};
    if (!content.isNull())
        o.insert("UDContent", content);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

// Real UDP between the PC's messaging and a phone socket in the test's private LAN.
class TestCommManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void detachIsReportedAckedAndAnswered();
    void messageOnItsWayIsFreedWhenTheManagerEnds();
    void unacknowledgedMessageIsSentFiveTimes();
    void wrongVersions_data();
    void wrongVersions();
    void ownAddressIsIgnored();
    void acknowledgementRules_data();
    void acknowledgementRules();
    void qrKey_data();
    void qrKey();
    void qrKeyGuessingIsIgnored();
    void multicastIsReceived();
    void waitingSendersDoNotDelayAcks();
    void claimedAddresses_data();
    void claimedAddresses();
    void addressChangeIsNoticedByTheTimer();
    void datagramsAreHandledInArrivalOrder();
    void busyGlobalPoolDelaysNoAnswer();
    void floodFromOneHostLeavesOthersAnswered();

private:
    // Datagrams the phone socket receives within timeoutMs, parsed.
    QList<QJsonObject> receive(int timeoutMs, int stopAfter = -1);
    void phoneSend(const QByteArray& datagram, QUdpSocket* from = nullptr);

    RecordingConnectManager* m_manager = nullptr;
    QUdpSocket* m_phone = nullptr;
};

void TestCommManager::initTestCase()
{
    NOX_REQUIRE_PRIVATE_LAN();
    qRegisterMetaType<NoxDiskMessage*>();
}

void TestCommManager::init()
{
    m_manager = new RecordingConnectManager;
    QCOMPARE(m_manager->commManager()->localIp(), QString(NoxLan::kPcIp));
    m_phone = new QUdpSocket;
    QVERIFY(m_phone->bind(QHostAddress(NoxLan::kPhoneIp), CommManager::kPeerPort));
}

void TestCommManager::cleanup()
{
    delete m_manager; // stops the messaging and waits for its senders
    m_manager = nullptr;
    delete m_phone;
    m_phone = nullptr;
}

QList<QJsonObject> TestCommManager::receive(int timeoutMs, int stopAfter)
{
    QList<QJsonObject> got;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs && (stopAfter < 0 || got.size() < stopAfter)) {
        if (!m_phone->hasPendingDatagrams() && !m_phone->waitForReadyRead(50)) {
            QCoreApplication::processEvents();
            continue;
        }
        while (m_phone->hasPendingDatagrams()) {
            const QNetworkDatagram d = m_phone->receiveDatagram();
            QJsonObject o = QJsonDocument::fromJson(d.data()).object();
            o.insert("_at", double(timer.elapsed()));
            got << o;
        }
    }
    return got;
}

void TestCommManager::phoneSend(const QByteArray& datagram, QUdpSocket* from)
{
    QUdpSocket* socket = from ? from : m_phone;
    QCOMPARE(socket->writeDatagram(datagram, QHostAddress(NoxLan::kPcIp), CommManager::kListenPort),
             qint64(datagram.size()));
}

static QList<QJsonObject> ofType(const QList<QJsonObject>& all, int type)
{
    QList<QJsonObject> result;
    for (const QJsonObject& o : all) {
        if (o.value("MsgType").toInt() == type)
            result << o;
    }
    return result;
}

void TestCommManager::detachIsReportedAckedAndAnswered()
{
    QSignalSpy timeouts(m_manager, &NoxRemoteConnectManager::sendTimeout);
    phoneSend(phoneMessage(LanMessage::Detach, 3));
    // First the acknowledgement of the Detach and the DetachRsp.
    QList<QJsonObject> got = receive(3000, 2);
    const QList<QJsonObject> acks = ofType(got, 0);
    QCOMPARE(acks.size(), 1);
    QCOMPARE(acks[0].value("AckToType").toInt(), 7);
    QCOMPARE(acks[0].value("MsgNum").toInt(), 3);
    QCOMPARE(acks[0].value("ToIp").toString(), QString(NoxLan::kPhoneIp));
    QList<QJsonObject> answers = ofType(got, 8);
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers[0].value("MsgNum").toInt(), 0);
    QCOMPARE(answers[0].value("DVIp").toString(), QString(NoxLan::kPcIp));
    QCOMPARE(answers[0].value("DVOwnerName").toString(), NoxLocalDevice::instance()->deviceNick());
    QCOMPARE(answers[0].value("DVUsrId").toInt(), 0);

    // The phone acknowledges the answer: it is not sent again and no time-out follows.
    QJsonObject ack{{"Version", 1}, {"MsgType", 0}, {"MsgNum", 0}, {"FromIp", NoxLan::kPhoneIp},
                    {"ToIp", NoxLan::kPcIp}, {"AckToType", 8}};
    phoneSend(QJsonDocument(ack).toJson(QJsonDocument::Compact));
    got = receive(2500);
    QCOMPARE(ofType(got, 8).size(), 0);
    QCOMPARE(timeouts.count(), 0);

    QTRY_COMPARE(m_manager->calls.size(), 1);
    QCOMPARE(m_manager->calls[0].slot, QStringLiteral("detach"));
    QCOMPARE(m_manager->calls[0].ip, QString(NoxLan::kPhoneIp));
    QCOMPARE(m_manager->calls[0].content, QStringLiteral("kong"));
}

// A message handed to the manager's thread but not yet taken when the manager ends is freed
// with the undelivered call (the leak checker of the test build reports it otherwise).
void TestCommManager::messageOnItsWayIsFreedWhenTheManagerEnds()
{
    // Handled on a pool thread while this thread waits: the hand-over is queued for this
    // thread's event loop, which does not run before the manager is gone.
    QThreadPool pool;
    pool.start(new RecvMsgRunnable(phoneMessage(LanMessage::Detach, 4), QString(NoxLan::kPhoneIp),
                                   m_manager->commManager(), m_manager));
    QVERIFY(pool.waitForDone(5000));
    QVERIFY(m_manager->calls.isEmpty());
    delete m_manager;
    m_manager = nullptr;
    QCoreApplication::processEvents();
}

void TestCommManager::unacknowledgedMessageIsSentFiveTimes()
{
    QSignalSpy timeouts(m_manager, &NoxRemoteConnectManager::sendTimeout);
    phoneSend(phoneMessage(LanMessage::Detach));
    const QList<QJsonObject> answers = ofType(receive(6500), 8);
    QCOMPARE(answers.size(), 5);
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(answers[i].value("MsgNum").toInt(), i);
        if (i > 0) {
            const double gap = answers[i].value("_at").toDouble() - answers[i - 1].value("_at").toDouble();
            QVERIFY2(gap > 700 && gap < 1600, qPrintable(QString::number(gap)));
        }
    }
    QTRY_COMPARE_WITH_TIMEOUT(timeouts.count(), 1, 2500);
    QCOMPARE(timeouts.at(0).at(0).toInt(), 8);
    QTest::qWait(1200);
    QCOMPARE(timeouts.count(), 1);
}

void TestCommManager::wrongVersions_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("flag");
    QTest::newRow("newer") << 2 << 1;
    QTest::newRow("older") << 0 << -1;
}

void TestCommManager::wrongVersions()
{
    QFETCH(int, version);
    QFETCH(int, flag);
    QSignalSpy mismatches(m_manager, &NoxRemoteConnectManager::msgVersionNotMatch);
    phoneSend(phoneMessage(LanMessage::Detach, 0, QString(), version));
    QVERIFY(mismatches.wait(3000));
    QCOMPARE(mismatches.at(0).at(0).toInt(), flag);
    QCOMPARE(receive(1500).size(), 0); // neither acknowledged nor answered
    QCOMPARE(m_manager->calls.size(), 0);
}

void TestCommManager::ownAddressIsIgnored()
{
    // A datagram from the PC's own address (its multicast echo) raises nothing.
    QUdpSocket self;
    QVERIFY(self.bind(QHostAddress(NoxLan::kPcIp), CommManager::kPeerPort));
    phoneSend(phoneMessage(LanMessage::DoConn), &self);
    QTest::qWait(1500);
    QVERIFY(!self.hasPendingDatagrams());
    QCOMPARE(m_manager->calls.size(), 0);
}

void TestCommManager::acknowledgementRules_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("acked");
    QTest::addColumn<QString>("slot");
    QTest::newRow("1: ignored") << 1 << false << QString();
    QTest::newRow("3: acknowledged only") << 3 << true << QString();
    QTest::newRow("10: acknowledged only") << 10 << true << QString();
    QTest::newRow("21: unknown, acknowledged") << 21 << true << QString();
    QTest::newRow("11: reconnect") << 11 << true << "reconn";
    QTest::newRow("17: reachable") << 17 << true << "reach";
    QTest::newRow("18: unreachable") << 18 << true << "reach";
    QTest::newRow("20: connect") << 20 << true << "doconn";
}

void TestCommManager::acknowledgementRules()
{
    QFETCH(int, type);
    QFETCH(bool, acked);
    QFETCH(QString, slot);
    phoneSend(phoneMessage(type, 2));
    const QList<QJsonObject> got = receive(1500);
    QCOMPARE(got.size(), acked ? 1 : 0);
    if (acked) {
        QCOMPARE(got[0].value("MsgType").toInt(), 0);
        QCOMPARE(got[0].value("AckToType").toInt(), type);
        QCOMPARE(got[0].value("MsgNum").toInt(), 2);
    }
    if (slot.isEmpty()) {
        QCOMPARE(m_manager->calls.size(), 0);
    } else {
        QTRY_COMPARE(m_manager->calls.size(), 1);
        QCOMPARE(m_manager->calls[0].slot, slot);
        if (slot == "reach")
            QCOMPARE(m_manager->calls[0].flag, type == 17);
    }
}

void TestCommManager::qrKey_data()
{
    QTest::addColumn<QString>("content"); // "KEY" stands for the current key
    QTest::addColumn<bool>("accepted");
    QTest::newRow("current key") << "KEY" << true;
    QTest::newRow("another number") << "OTHER" << false;
    QTest::newRow("not a number") << "abcd" << false;
    QTest::newRow("missing content") << QString() << false;
}

void TestCommManager::qrKey()
{
    QFETCH(QString, content);
    QFETCH(bool, accepted);
    QSignalSpy renewed(m_manager, &NoxRemoteConnectManager::updateQrRandomKey);
    const int key = m_manager->qrKey();
    QVERIFY(key >= 0 && key < 10000);
    if (content == "KEY")
        content = QString::number(key);
    else if (content == "OTHER")
        content = QString::number((key + 1) % 10000);
    phoneSend(phoneMessage(LanMessage::QrConnReq, 0, content));
    const QList<QJsonObject> got = receive(1500);
    QCOMPARE(got.size(), 1); // acknowledged either way
    QCOMPARE(got[0].value("AckToType").toInt(), 15);
    if (accepted) {
        QTRY_COMPARE(m_manager->calls.size(), 1);
        QCOMPARE(m_manager->calls[0].slot, QStringLiteral("qr"));
        QTRY_COMPARE(renewed.count(), 1);
        QCOMPARE(renewed.at(0).at(0).toInt(), m_manager->qrKey());
    } else {
        QCOMPARE(m_manager->calls.size(), 0);
        QCOMPARE(renewed.count(), 0);
        QCOMPARE(m_manager->qrKey(), key);
    }
}

void TestCommManager::qrKeyGuessingIsIgnored()
{
    QSignalSpy renewed(m_manager, &NoxRemoteConnectManager::updateQrRandomKey);
    const int key = m_manager->qrKey();
    // One host tries keys: every try is acknowledged, none connects...
    for (int i = 1; i <= NoxRemoteConnectManager::kMaxWrongQrKeys; ++i)
        phoneSend(phoneMessage(LanMessage::QrConnReq, i, QString::number((key + i) % 10000)));
    // (The last try carries MsgNum 5: acknowledgements go out whatever the number.)
    QCOMPARE(ofType(receive(2000, NoxRemoteConnectManager::kMaxWrongQrKeys), 0).size(),
             NoxRemoteConnectManager::kMaxWrongQrKeys);
    // ...and from then on even the right key from that host is ignored.
    phoneSend(phoneMessage(LanMessage::QrConnReq, 9, QString::number(key)));
    QCOMPARE(ofType(receive(1500), 0).size(), 1);
    QCOMPARE(m_manager->calls.size(), 0);
    QCOMPARE(renewed.count(), 0);
    QCOMPARE(m_manager->qrKey(), key);

    // An honest phone elsewhere on the LAN still connects with the key it scanned.
    QUdpSocket honest;
    QVERIFY(honest.bind(QHostAddress(NoxLan::kOtherPhoneIp), CommManager::kPeerPort));
    phoneSend(phoneMessage(LanMessage::QrConnReq, 0, QString::number(key)), &honest);
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->calls.size(), 1, 3000);
    QCOMPARE(m_manager->calls[0].slot, QStringLiteral("qr"));
    QCOMPARE(m_manager->calls[0].ip, QString(NoxLan::kOtherPhoneIp));
    QTRY_COMPARE(renewed.count(), 1);
}

void TestCommManager::multicastIsReceived()
{
    QUdpSocket sender;
    QVERIFY(sender.bind(QHostAddress(NoxLan::kPhoneIp), 0));
    const QByteArray datagram = phoneMessage(LanMessage::DoConn);
    QCOMPARE(sender.writeDatagram(datagram, QHostAddress(CommManager::kMulticastGroup), CommManager::kMulticastPort),
             qint64(datagram.size()));
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->calls.size(), 1, 3000);
    QCOMPARE(m_manager->calls[0].slot, QStringLiteral("doconn"));
    QCOMPARE(m_manager->calls[0].ip, QString(NoxLan::kPhoneIp));
}

void TestCommManager::waitingSendersDoNotDelayAcks()
{
    QSignalSpy timeouts(m_manager, &NoxRemoteConnectManager::sendTimeout);
    CommManager* comm = m_manager->commManager();
    // Two messages the phone never acknowledges keep their senders waiting...
    comm->sendDeviceMsg(12, NoxLan::kPhoneIp);
    comm->sendDeviceMsg(16, NoxLan::kPhoneIp);
    receive(300);
    // ...while a third one is acknowledged at once and must count as delivered.
    comm->sendDeviceMsg(19, NoxLan::kPhoneIp);
    QList<QJsonObject> got = ofType(receive(1500, 1), 19);
    QCOMPARE(got.size(), 1);
    QJsonObject ack{{"Version", 1}, {"MsgType", 0}, {"MsgNum", 0}, {"FromIp", NoxLan::kPhoneIp},
                    {"ToIp", NoxLan::kPcIp}, {"AckToType", 19}};
    phoneSend(QJsonDocument(ack).toJson(QJsonDocument::Compact));
    got = receive(6500);
    QCOMPARE(ofType(got, 19).size(), 0);
    QCOMPARE(ofType(got, 12).size(), 4);
    QTRY_COMPARE_WITH_TIMEOUT(timeouts.count(), 2, 3000);
    QList<int> types{timeouts.at(0).at(0).toInt(), timeouts.at(1).at(0).toInt()};
    std::sort(types.begin(), types.end());
    QCOMPARE(types, QList<int>({12, 16}));
}

void TestCommManager::claimedAddresses_data()
{
    QTest::addColumn<QString>("toIp");
    QTest::addColumn<QString>("believed"); // the PC's address afterwards
    // A phone that reaches the PC through its second adapter says so; that is no change of
    // the PC's network.
    QTest::newRow("the PC's second adapter") << NoxLan::kPcSecondIp << NoxLan::kPcSecondIp;
    // A host that claims the PC is another machine's address is not believed: the PC would
    // take that machine's datagrams for its own echo.
    QTest::newRow("another host's address") << NoxLan::kOtherPhoneIp << NoxLan::kPcIp;
    QTest::newRow("not an address") << "1.2.3.4/x" << NoxLan::kPcIp;
}

void TestCommManager::claimedAddresses()
{
    QFETCH(QString, toIp);
    QFETCH(QString, believed);
    CommManager* comm = m_manager->commManager();
    QSignalSpy changes(comm, &CommManager::ipChanged);
    QSignalSpy renewed(m_manager, &NoxRemoteConnectManager::updateQrRandomKey);
    phoneSend(phoneMessage(LanMessage::Reconn, 0, QString(), 1, toIp));
    QCOMPARE(ofType(receive(1500, 1), 0).size(), 1);
    QCOMPARE(comm->localIp(), believed);
    QCOMPARE(comm->computedIp(), QString(NoxLan::kPcIp));
    // Past the next address check: nothing changed, no key renewed, no phone dropped.
    QTest::qWait(CommManager::kCheckIpIntervalMs + 1000);
    QCOMPARE(changes.count(), 0);
    QCOMPARE(renewed.count(), 0);
    QCOMPARE(comm->localIp(), believed);

    // The other phone is still heard (not mistaken for the PC's own echo).
    QUdpSocket other;
    QVERIFY(other.bind(QHostAddress(NoxLan::kOtherPhoneIp), CommManager::kPeerPort));
    phoneSend(phoneMessage(LanMessage::DoConn), &other);
    QTRY_VERIFY_WITH_TIMEOUT(!m_manager->calls.isEmpty() && m_manager->calls.last().slot == "doconn", 3000);
    QCOMPARE(m_manager->calls.last().ip, QString(NoxLan::kOtherPhoneIp));
}

void TestCommManager::addressChangeIsNoticedByTheTimer()
{
    auto ip = [](const QStringList& args) {
        QProcess process;
        process.start(QStringLiteral("ip"), args);
        return process.waitForFinished(5000) && process.exitCode() == 0;
    };
    CommManager* comm = m_manager->commManager();
    QSignalSpy changes(comm, &CommManager::ipChanged);
    QSignalSpy renewed(m_manager, &NoxRemoteConnectManager::updateQrRandomKey);
    // The PC gets a new address on its LAN (a new DHCP lease).
    QVERIFY(ip({"addr", "del", "10.77.0.1/24", "dev", "lan0"}));
    QVERIFY(ip({"addr", "add", "10.77.0.5/24", "dev", "lan0"}));
    const bool noticed = changes.wait(CommManager::kCheckIpIntervalMs + 2000);
    QVERIFY(ip({"addr", "del", "10.77.0.5/24", "dev", "lan0"}));
    QVERIFY(ip({"addr", "add", "10.77.0.1/24", "dev", "lan0"}));
    QVERIFY(ip({"route", "replace", "224.0.0.0/4", "dev", "lan0"}));
    QVERIFY(noticed);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(changes.at(0).at(0).toString(), QStringLiteral("10.77.0.5"));
    QCOMPARE(comm->localIp(), QStringLiteral("10.77.0.5"));
    QTRY_COMPARE(renewed.count(), 1);
    // And back, once.
    QVERIFY(changes.wait(CommManager::kCheckIpIntervalMs + 2000));
    QCOMPARE(changes.at(1).at(0).toString(), QString(NoxLan::kPcIp));
    QTest::qWait(CommManager::kCheckIpIntervalMs + 500);
    QCOMPARE(changes.count(), 2);
}

void TestCommManager::datagramsAreHandledInArrivalOrder()
{
    // A phone connects and detaches again and again: the manager sees it in that order.
    constexpr int kRounds = 8;
    for (int i = 0; i < kRounds; ++i) {
        phoneSend(phoneMessage(LanMessage::DoConn, 0, QStringLiteral("c%1").arg(i)));
        phoneSend(phoneMessage(LanMessage::Detach, 0, QStringLiteral("d%1").arg(i)));
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_manager->calls.size(), 2 * kRounds, 5000);
    for (int i = 0; i < kRounds; ++i) {
        QCOMPARE(m_manager->calls[2 * i].content, QStringLiteral("c%1").arg(i));
        QCOMPARE(m_manager->calls[2 * i + 1].content, QStringLiteral("d%1").arg(i));
    }
}

void TestCommManager::busyGlobalPoolDelaysNoAnswer()
{
    // Long jobs (a photo export) fill the global pool...
    QThreadPool* pool = QThreadPool::globalInstance();
    QSemaphore release;
    const int threads = pool->maxThreadCount();
    for (int i = 0; i < threads; ++i)
        pool->start([&release] { release.acquire(); });
    // ...and a phone's message is still acknowledged and handled at once.
    phoneSend(phoneMessage(LanMessage::DoConn, 1));
    const QList<QJsonObject> acks = ofType(receive(1500, 1), 0);
    const bool handled = QTest::qWaitFor([this] { return m_manager->calls.size() == 1; }, 1500);
    release.release(threads);
    pool->waitForDone();
    QCOMPARE(acks.size(), 1);
    QCOMPARE(acks[0].value("AckToType").toInt(), LanMessage::DoConn);
    QVERIFY(handled);
}

void TestCommManager::floodFromOneHostLeavesOthersAnswered()
{
    // One host floods the PC with Detaches, each of which wants an answer, while an honest
    // phone asks to connect, retransmitting every second as phones do.
    QUdpSocket honest;
    QVERIFY(honest.bind(QHostAddress(NoxLan::kOtherPhoneIp), CommManager::kPeerPort));
    const QByteArray detach = phoneMessage(LanMessage::Detach);
    QElapsedTimer clock;
    clock.start();
    qint64 acked = -1;
    int attempt = 0;
    while (acked < 0 && clock.elapsed() < 4500) {
        for (int i = 0; i < 200; ++i)
            m_phone->writeDatagram(detach, QHostAddress(NoxLan::kPcIp), CommManager::kListenPort);
        if (attempt < SendMsgRunnable::kMaxAttempts && clock.elapsed() >= attempt * 1000) {
            phoneSend(phoneMessage(LanMessage::DoConn, attempt, QStringLiteral("honest")), &honest);
            ++attempt;
        }
        QTest::qWait(20);
        while (honest.hasPendingDatagrams()) {
            const QJsonObject o = QJsonDocument::fromJson(honest.receiveDatagram().data()).object();
            if (o.value("MsgType").toInt(-1) == 0 && o.value("AckToType").toInt() == LanMessage::DoConn)
                acked = clock.elapsed();
        }
    }
    QVERIFY2(acked >= 0, "the honest phone was never acknowledged");
    // Within the phone's own retransmission window: it does not give up.
    QVERIFY2(acked < 4000, qPrintable(QString::number(acked)));
    QTRY_VERIFY_WITH_TIMEOUT(std::any_of(m_manager->calls.cbegin(), m_manager->calls.cend(),
                                         [](const RecordingConnectManager::Call& c) { return c.content == "honest"; }),
                             3000);
    // The flooder got one answer being retransmitted, not one per Detach.
    while (m_phone->hasPendingDatagrams())
        m_phone->receiveDatagram();
    const QList<QJsonObject> answers = ofType(receive(1500), 8);
    QVERIFY2(answers.size() <= 2, qPrintable(QString::number(answers.size())));
}

NOX_TEST_GUILESS_MAIN(TestCommManager)
#include "tst_commmanager.moc"
