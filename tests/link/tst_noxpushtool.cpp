/*
 * Exercises the push channel of NoxRemotePushReceiver through its pushTool, which fetches pushes
 * from the cloud peer's /noxdisk/pcPush path while the user is signed in. The cloud peer is one
 * process for the whole case. Its control commands set how long a fetch is held, make fetches go
 * unanswered and queue pushes for this PC, and its journal records every request with a time. init
 * resets the peer and clears the journal; cleanup destroys the receiver and user singletons, so
 * the next test starts signed out with fresh instances. Most tests sign in before the receiver is
 * first created.
 */
#include <QElapsedTimer>
#include <QtTest>

#include "NoxCloudTestPeer.h"
#include "NoxLocalDevice.h"
#include "NoxPushTool.h"
#include "NoxRemotePushReceiver.h"
#include "NoxTestHome.h"
#include "NoxUser.h"

// The push channel against the cloud peer: fetching, duplicates, sorting.
class TestNoxPushTool : public QObject
{
    Q_OBJECT
private slots:
    // The peer is started once for the whole case; on failure its error string is shown.
    void initTestCase();
    // With the journal cleared, requestsTo and fetchTimes see only this test's requests.
    void init();
    // m_receiver is reset because destroyInstance would leave it dangling. The user is logged out
    // before its singleton is destroyed.
    void cleanup();
    void signedOutSendsNothing();
    void emptyAnswerLeadsToNextFetch();
    void pushesAreSortedAndDeliveredOnce();
    void addressChangeFetchesAtOnce();
    void silentRelayIsGivenUp();

private:
    // True only when loginResult arrives within 5 s with code 0.
    bool signIn();
    // With addPushId false the push is queued exactly as given, so a test can set its own pushId
    // or leave it out.
    bool queuePush(const QJsonObject& push, bool addPushId = true);
    // Millisecond times of every fetch, in journal order, parsed from each entry's ISO time with
    // milliseconds.
    QList<qint64> fetchTimes();

    NoxCloudTestPeer m_cloud;
    // Not owned; it points at the singleton.
    NoxRemotePushReceiver* m_receiver = nullptr;
};

void TestNoxPushTool::initTestCase()
{
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.peer.errorString()));
}

void TestNoxPushTool::init()
{
    QVERIFY(m_cloud.reset());
    QVERIFY(m_cloud.peer.clearJournal());
}

void TestNoxPushTool::cleanup()
{
    NoxRemotePushReceiver::destroyInstance();
    m_receiver = nullptr;
    if (NoxUser::instance()->isLogin())
        NoxUser::instance()->logout();
    NoxUser::destroyInstance();
}

bool TestNoxPushTool::signIn()
{
    NoxUser* user = NoxUser::instance();
    user->setPhone(QLatin1String(NoxCloudTestPeer::kPhone));
    user->setPassword(QLatin1String(NoxCloudTestPeer::kPassword));
    QSignalSpy result(user, &NoxUser::loginResult);
    user->login();
    // at(0) is read only after wait succeeded, because of the short-circuit.
    return result.wait(5000) && result.at(0).at(0).toInt() == 0;
}

bool TestNoxPushTool::queuePush(const QJsonObject& push, bool addPushId)
{
    const QJsonObject answer = m_cloud.peer.control(
        "queue-push", {{"uid", NoxCloudTestPeer::kUserId},
                       {"deviceId", NoxLocalDevice::instance()->deviceName()},
                       {"push", push},
                       {"addPushId", addPushId}});
    // A missing code reads as -1 and counts as a failure.
    return answer.value("code").toInt(-1) == 0;
}

QList<qint64> TestNoxPushTool::fetchTimes()
{
    QList<qint64> times;
    for (const QJsonObject& entry : m_cloud.requestsTo("/noxdisk/pcPush"))
        times << QDateTime::fromString(entry.value("time").toString(), Qt::ISODateWithMs).toMSecsSinceEpoch();
    return times;
}

// The receiver is created while signed out: during 2.5 s no fetch may reach the peer, and the tool
// must not be busy.
void TestNoxPushTool::signedOutSendsNothing()
{
    m_receiver = NoxRemotePushReceiver::instance();
    QTest::qWait(2500);
    QVERIFY(m_cloud.requestsTo("/noxdisk/pcPush").isEmpty());
    QVERIFY(!m_receiver->pushTool()->isBusy());
}

void TestNoxPushTool::emptyAnswerLeadsToNextFetch()
{
    // Every fetch is held 300 ms before the peer answers with an empty list.
    QCOMPARE(m_cloud.peer.control("set-push-hold", {{"ms", 300}}).value("code").toInt(), 0);
    QVERIFY(signIn());
    m_receiver = NoxRemotePushReceiver::instance();
    // Three fetches within 8 s show that each empty answer leads to another fetch.
    QTRY_VERIFY_WITH_TIMEOUT(m_cloud.requestsTo("/noxdisk/pcPush").size() >= 3, 8000);
    // The allowed gap, 1700 ms, is the 300 ms hold plus a 1000 ms tick plus 400 ms of slack.
    // Fetches at 0 and 1500 ms pass; fetches at 0 and 1800 ms fail.
    const QList<qint64> times = fetchTimes();
    // Each fetch is held 300 ms and answered []; the next one follows within a tick.
    for (int i = 1; i < times.size(); ++i)
        QVERIFY2(times[i] - times[i - 1] <= 300 + 1000 + 400, qPrintable(QString::number(times[i] - times[i - 1])));
    // The fetch carries the PC's identity and the session.
    const QJsonObject body = m_cloud.requestsTo("/noxdisk/pcPush").first().value("json").toObject();
    QCOMPARE(body.value("noxuid").toInt(), NoxCloudTestPeer::kUserId);
    QCOMPARE(body.value("deviceId").toString(), NoxLocalDevice::instance()->deviceName());
    // The PC identifies itself as device type 0.
    QCOMPARE(body.value("deviceType").toInt(), 0);
}

// Five pushes are queued: p-1 twice, an OPENED without an id, a networkChange state push, and a
// kind numbered 9 with an unknown command.
void TestNoxPushTool::pushesAreSortedAndDeliveredOnce()
{
    QVERIFY(signIn());
    m_receiver = NoxRemotePushReceiver::instance();
    QSignalSpy connects(m_receiver, &NoxRemotePushReceiver::receivePushConnect);
    QSignalSpy states(m_receiver, &NoxRemotePushReceiver::receivePushState);

    const QJsonObject opened{{"pushId", "p-1"}, {"pushType", 1}, {"cmd", "OPENED"}, {"deviceId", "PHONE1"}};
    // addPushId is false for the three OPENED pushes, so the repeat keeps the id p-1 and the third
    // push has no id at all.
    QVERIFY(queuePush(opened, false));
    QVERIFY(queuePush(opened, false)); // the same push again
    QVERIFY(queuePush(QJsonObject{{"pushType", 1}, {"cmd", "OPENED"}}, false)); // no id: never delivered
    QVERIFY(queuePush(QJsonObject{{"pushType", 4}, {"cmd", "networkChange"}, {"deviceId", "PHONE1"}}));
    QVERIFY(queuePush(QJsonObject{{"pushType", 9}, {"cmd", "SOMETHING_NEW"}}));

    // By the time the one state push arrives, the single connect push shows the repeated p-1 was
    // dropped.
    QTRY_COMPARE_WITH_TIMEOUT(states.count(), 1, 5000);
    QCOMPARE(connects.count(), 1);
    QCOMPARE(connects.at(0).at(0).toJsonObject().value("pushId").toString(), QStringLiteral("p-1"));
    QCOMPARE(states.at(0).at(0).toJsonObject().value("cmd").toString(), QStringLiteral("networkChange"));
    // The unknown kind is reported to the relay as a push this client does not handle.
    QTRY_VERIFY_WITH_TIMEOUT(!m_cloud.requestsTo("/noxdisk/version/error").isEmpty(), 5000);
    // A further 1.5 s gives a late duplicate, or the push without an id, time to be delivered;
    // both counts must stay at one.
    QTest::qWait(1500);
    QCOMPARE(connects.count(), 1);
    QCOMPARE(states.count(), 1);
}

void TestNoxPushTool::addressChangeFetchesAtOnce()
{
    // A 20 s hold keeps the first fetch open for the whole test.
    QCOMPARE(m_cloud.peer.control("set-push-hold", {{"ms", 20000}}).value("code").toInt(), 0);
    QVERIFY(signIn());
    m_receiver = NoxRemotePushReceiver::instance();
    QTRY_COMPARE_WITH_TIMEOUT(m_cloud.requestsTo("/noxdisk/pcPush").size(), 1, 3000);
    // While that fetch is held the tool reports busy, and the regular tick starts no second fetch.
    QVERIFY(m_receiver->pushTool()->isBusy());
    QTest::qWait(1500);
    QCOMPARE(m_cloud.requestsTo("/noxdisk/pcPush").size(), 1); // busy: no second fetch
    QElapsedTimer clock;
    clock.start();
    // An address change starts a new fetch at once, even while the held one is still open.
    m_receiver->onIpChanged(QStringLiteral("10.0.0.9"));
    QTRY_COMPARE_WITH_TIMEOUT(m_cloud.requestsTo("/noxdisk/pcPush").size(), 2, 3000);
    // The second fetch must reach the peer within 900 ms of the address change.
    QVERIFY2(clock.elapsed() < 900, qPrintable(QString::number(clock.elapsed())));
}

void TestNoxPushTool::silentRelayIsGivenUp()
{
    // A short deadline lets the abandoned fetch be seen within a few seconds.
    constexpr int kDeadlineMs = 2000;
    // The relay takes fetches and never answers, as over a connection that died silently.
    QCOMPARE(m_cloud.peer.control("set-relay", {{"silentFetches", true}}).value("code").toInt(), 0);
    QVERIFY(signIn());
    m_receiver = NoxRemotePushReceiver::instance();
    // Set right after the receiver is created, so the fetch deadline in force is 2 s.
    m_receiver->pushTool()->setFetchDeadlineMs(kDeadlineMs);
    QSignalSpy connects(m_receiver, &NoxRemotePushReceiver::receivePushConnect);
    // Waits up to 3 × 2000 + 2000 = 8000 ms for the second fetch.
    QTRY_VERIFY_WITH_TIMEOUT(m_cloud.requestsTo("/noxdisk/pcPush").size() >= 2, 3 * kDeadlineMs + 2000);
    const QList<qint64> times = fetchTimes();
    // Given up after the deadline, fetched again at the next tick.
    const qint64 gap = times[1] - times[0];
    // The gap must lie between 1800 and 4200 ms. That is the 2000 ms deadline less 200 ms, up to
    // the deadline plus a 1000 ms tick plus 1200 ms of slack.
    QVERIFY2(gap >= kDeadlineMs - 200 && gap <= kDeadlineMs + 1000 + 1200, qPrintable(QString::number(gap)));

    // A push that arrives meanwhile is not lost: once the relay answers again, it comes.
    QVERIFY(queuePush(QJsonObject{{"pushType", 1}, {"cmd", "OPENED"}, {"deviceId", "PHONE1"}}));
    // From here on fetches are answered again, so the queued push can be delivered.
    QCOMPARE(m_cloud.peer.control("set-relay", {{"silentFetches", false}}).value("code").toInt(), 0);
    // Up to 2 × 2000 + 3000 = 7000 ms: two deadlines plus 3 s of slack.
    QTRY_COMPARE_WITH_TIMEOUT(connects.count(), 1, 2 * kDeadlineMs + 3000);
    QCOMPARE(connects.at(0).at(0).toJsonObject().value("deviceId").toString(), QStringLiteral("PHONE1"));
}

NOX_TEST_GUILESS_MAIN(TestNoxPushTool)
#include "tst_noxpushtool.moc"
