/*
 * Runs the PC's messaging against a separate phone peer process on the private test LAN, and
 * checks what the connection manager receives and what the phone writes to its journal.
 * initTestCase starts the peer once for every test function. Each init resets the peer, clears its
 * journal and creates a fresh RecordingConnectManager, which cleanup deletes. Tests make the phone
 * send datagrams through control commands, then use datagramsOfType on the journal to count the
 * PC's acknowledgements (type 0) and DetachRsp answers (type 8).
 */
#include <QDateTime>
#include <QtTest>

#include "NoxLanTestSupport.h"
#include "NoxPeerProcess.h"
#include "NoxTestHome.h"
#include "RecordingConnectManager.h"

// The PC's messaging against the phone peer in the private test LAN.
class TestLanPhone : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void detachIsAnsweredOnce();
    void silentPhoneGetsFiveTransmissions();
    void otherProtocolVersions_data();
    void otherProtocolVersions();

private:
    QList<QJsonObject> datagramsOfType(int type);

    NoxPeerProcess* m_phone = nullptr;
    RecordingConnectManager* m_manager = nullptr;
};

void TestLanPhone::initTestCase()
{
    NOX_REQUIRE_PRIVATE_LAN();
    m_phone = new NoxPeerProcess(NoxPeerProcess::kPhone, this);
    QVERIFY2(m_phone->start({"--bind", NoxLan::kPhoneIp, "--udp-port", "59632", "--pc-host", NoxLan::kPcIp}),
             qPrintable(m_phone->errorString()));
}

void TestLanPhone::init()
{
    // Without the reset and the cleared journal, datagrams from an earlier test function would
    // count in this one.
    QCOMPARE(m_phone->control("reset").value("code").toInt(), 0);
    QVERIFY(m_phone->clearJournal());
    m_manager = new RecordingConnectManager;
}

void TestLanPhone::cleanup()
{
    delete m_manager;
    m_manager = nullptr;
}

QList<QJsonObject> TestLanPhone::datagramsOfType(int type)
{
    QList<QJsonObject> result;
    const QList<QJsonObject> entries = m_phone->journal();
    for (const QJsonObject& e : entries) {
        // toInt(-1) keeps entries with no msgType from matching type 0, the acknowledgement.
        if (e.value("transport").toString() == "udp" && e.value("msgType").toInt(-1) == type)
            result << e;
    }
    return result;
}

void TestLanPhone::detachIsAnsweredOnce()
{
    QSignalSpy timeouts(m_manager, &NoxRemoteConnectManager::sendTimeout);
    const QJsonObject sent = m_phone->control("send-udp", {{"type", 7}, {"msgNum", 2}});
    QCOMPARE(sent.value("code").toInt(), 0);

    QTRY_COMPARE_WITH_TIMEOUT(m_manager->calls.size(), 1, 3000);
    QCOMPARE(m_manager->calls[0].slot, QStringLiteral("detach"));
    QCOMPARE(m_manager->calls[0].ip, QString(NoxLan::kPhoneIp));

    // The PC acknowledges the Detach with its number, and answers with a DetachRsp that the
    // phone acknowledges: it goes out exactly once.
    QVERIFY(m_phone->waitForJournal(NoxPeerProcess::udpType(0), 3000));
    const QJsonObject ack = datagramsOfType(0).first().value("json").toObject();
    QCOMPARE(ack.value("AckToType").toInt(), 7);
    QCOMPARE(ack.value("MsgNum").toInt(), 2);
    QVERIFY(m_phone->waitForJournal(NoxPeerProcess::udpType(8), 3000));
    // This wait is longer than the gap between retransmissions, which the next test bounds below
    // 1600 ms. An unacknowledged DetachRsp would therefore go out a second time within it.
    QTest::qWait(2500);
    QCOMPARE(datagramsOfType(8).size(), 1);
    QCOMPARE(timeouts.count(), 0);
}

void TestLanPhone::silentPhoneGetsFiveTransmissions()
{
    QSignalSpy timeouts(m_manager, &NoxRemoteConnectManager::sendTimeout);
    // With acknowledgements stopped, the PC never hears back, so its DetachRsp is retransmitted
    // until sendTimeout fires for type 8.
    QCOMPARE(m_phone->control("stop-acking").value("code").toInt(), 0);
    QCOMPARE(m_phone->control("send-udp", {{"type", 7}}).value("code").toInt(), 0);

    // 8000 ms covers four gaps of up to 1600 ms plus the wait after the fifth send.
    QTRY_COMPARE_WITH_TIMEOUT(timeouts.count(), 1, 8000);
    QCOMPARE(timeouts.at(0).at(0).toInt(), 8);
    const QList<QJsonObject> answers = datagramsOfType(8);
    QCOMPARE(answers.size(), 5);
    QDateTime previous;
    for (int i = 0; i < answers.size(); ++i) {
        // Each retransmission carries the next number, 0 through 4.
        QCOMPARE(answers[i].value("msgNum").toInt(), i);
        // Gaps are measured on the phone's own receive times, so delays in this process do not
        // widen them.
        const QDateTime at = QDateTime::fromString(answers[i].value("time").toString(), Qt::ISODateWithMs);
        QVERIFY(at.isValid());
        if (i > 0) {
            const qint64 gap = previous.msecsTo(at);
            QVERIFY2(gap > 700 && gap < 1600, qPrintable(QString::number(gap)));
        }
        previous = at;
    }
    // After the time-out there is no sixth transmission and no second time-out.
    QTest::qWait(1500);
    QCOMPARE(timeouts.count(), 1);
    QCOMPARE(datagramsOfType(8).size(), 5);
}

void TestLanPhone::otherProtocolVersions_data()
{
    QTest::addColumn<QJsonValue>("version");
    QTest::addColumn<int>("flag");
    QTest::newRow("newer phone") << QJsonValue(2) << 1;
    QTest::newRow("older phone") << QJsonValue(0) << -1;
    // A version sent as JSON text is still treated as newer, with the same flag as the number 2.
    QTest::newRow("newer, as text") << QJsonValue("2") << 1;
}

void TestLanPhone::otherProtocolVersions()
{
    QFETCH(QJsonValue, version);
    QFETCH(int, flag);
    QSignalSpy mismatches(m_manager, &NoxRemoteConnectManager::msgVersionNotMatch);
    QCOMPARE(m_phone->control("send-udp", {{"type", 7}, {"version", version}}).value("code").toInt(), 0);
    // The control call runs an event loop, so the signal may already be in.
    QTRY_COMPARE_WITH_TIMEOUT(mismatches.count(), 1, 3000);
    QCOMPARE(mismatches.at(0).at(0).toInt(), flag);
    // This gives a late acknowledgement or answer time to reach the journal before counting.
    QTest::qWait(1500);
    // Neither acknowledged nor answered, and nothing reaches the connection manager.
    QCOMPARE(datagramsOfType(0).size(), 0);
    QCOMPARE(datagramsOfType(8).size(), 0);
    QCOMPARE(m_manager->calls.size(), 0);
}

NOX_TEST_GUILESS_MAIN(TestLanPhone)
#include "tst_lanphone.moc"
