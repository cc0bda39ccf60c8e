/*
 * Drives NoxDiskManager::reportNetworkInfo against a scripted cloud peer. It checks both the
 * request the manager sends and the device list it emits through receiveMyUDiskList. initTestCase
 * starts the peer and signs the shared NoxUser in once for the whole run. Before every test, init
 * puts the /zavorir/report endpoint back into normal mode and clears the request journal, so each
 * test sees only its own requests. reportAndTakeList runs one report and waits for the network
 * object's finished signal, and describe turns the emitted list into comparable text lines. The
 * last two tests rebuild the user singleton from its saved state to see how a report behaves while
 * the user is not yet signed in.
 */
#include <memory>

#include <QSettings>
#include <QtTest>

#include "NoxBaseFacility.h"
#include "NoxBaseFacilityList.h"
#include "NoxCloudTestPeer.h"
#include "NoxDiskManager.h"
#include "NoxLocalDevice.h"
#include "NoxNetworkObject.h"
#include "NoxTestHome.h"
#include "NoxUser.h"
#include "NoxUtils.h"

namespace {

// One line per record: what the home page and the file service use of it.
QString describe(const NoxBaseFacility* f)
{
    // Fields are joined in a fixed order, so two lists compare as plain strings, and a change in
    // any accessor shows up as a one-line difference in the failing comparison.
    return QStringLiteral("%1 type=%2 name=%3 state=%4 url=%5 port=%6 net=%7 policy=%8")
        .arg(f->deviceId())
        .arg(f->deviceType())
        .arg(f->deviceName())
        .arg(f->state())
        .arg(f->url())
        .arg(f->port())
        .arg(f->networkState())
        .arg(f->mobileDataPolicy());
}

QStringList describe(const NoxBaseFacilityList* list)
{
    QStringList lines;
    // Keeps the list's own order, so the expected lines also pin down the order in which the
    // manager builds its list.
    for (int i = 0; i < list->count(); ++i)
        lines << describe(list->at(i));
    return lines;
}

QJsonObject device(const QString& id, int type, int status, const QJsonValue& port = QJsonValue::Undefined)
{
    QJsonObject object{
        {"device", id}, {"deviceType", type}, {"deviceName", "N-" + id}, {"status", status}, {"ip", "10.0.0.5"}};
    if (!port.isUndefined())
        object.insert("port", port);
    return object;
}

} // namespace

class TestNoxDiskManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void signedInReportListsTheRegisteredPhones();
    void answers_data();
    void answers();
    void signedOutSignsInAlongside();
    void reportLeavesTheUsersSignInCallback();

private:
    // The list of the next successful answer, or null when the report's answer brought none.
    std::unique_ptr<NoxBaseFacilityList> reportAndTakeList();

    // Shared by all tests. Endpoint switches set on it persist from one test to the next, which is
    // why init and the sign-in tests put back the endpoints they change.
    NoxCloudTestPeer m_cloud;
};

void TestNoxDiskManager::initTestCase()
{
    // The spies below record these pointer types as signal arguments, and QSignalSpy can only hold
    // arguments whose types are registered.
    qRegisterMetaType<QNetworkReply*>();
    qRegisterMetaType<NoxBaseFacilityList*>();
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.peer.errorString()));
    NoxUser* user = NoxUser::instance();
    user->setPhone(QLatin1String(NoxCloudTestPeer::kPhone));
    user->setPassword(QLatin1String(NoxCloudTestPeer::kPassword));
    // A loginResult code of 0 is success here, as the sign-in tests further down also check.
    QSignalSpy result(user, &NoxUser::loginResult);
    user->login();
    QVERIFY(result.wait(5000));
    QCOMPARE(result.first().first().toInt(), 0);
}

void TestNoxDiskManager::init()
{
    // Reset before each test because answers and the sign-in tests change how this endpoint
    // replies.
    QVERIFY(m_cloud.setEndpoint(QStringLiteral("/zavorir/report"), QJsonObject{{"mode", "normal"}}));
    QVERIFY(m_cloud.peer.clearJournal());
}

std::unique_ptr<NoxBaseFacilityList> TestNoxDiskManager::reportAndTakeList()
{
    NoxDiskManager* manager = NoxDiskManager::instance();
    // The spies exist before the call, so an emission made during reportNetworkInfo itself is not
    // missed.
    QSignalSpy received(manager, &NoxDiskManager::receiveMyUDiskList);
    QSignalSpy finished(NoxNetworkObject::instance(), &NoxNetworkObject::finished);
    manager->reportNetworkInfo();
    // Waits for finished rather than for receiveMyUDiskList because, in rows where no list is
    // emitted, the wait must still end. The five-second deadline bounds the wait when nothing
    // finishes at all.
    QDeadlineTimer deadline(5000);
    while (finished.isEmpty() && !deadline.hasExpired())
        finished.wait(100);
    // Lets handlers queued behind finished run, so a list emitted from them reaches the spy before
    // it is checked.
    QCoreApplication::processEvents();
    if (received.isEmpty())
        return nullptr;
    // Only the first emission is taken, and the returned unique_ptr deletes that list when the
    // test is done with it.
    return std::unique_ptr<NoxBaseFacilityList>(received.first().first().value<NoxBaseFacilityList*>());
}

void TestNoxDiskManager::signedInReportListsTheRegisteredPhones()
{
    const int uid = NoxCloudTestPeer::kUserId;
    // Two devices belong to the signed-in user and one belongs to uid 99; only the user's two are
    // expected back, in registration order. IPAD-2 has no networkState or mobileDataPolicy, and
    // its line comes out as net=1 policy=0.
    QVERIFY(m_cloud.registerPhone({{"uid", uid},
                                   {"deviceId", "AND-1"},
                                   {"deviceName", "Mi"},
                                   {"deviceType", 2},
                                   {"ip", "127.0.0.1"},
                                   {"port", 8080},
                                   {"networkState", 0},
                                   {"mobileDataPolicy", 1}}));
    QVERIFY(m_cloud.registerPhone({{"uid", uid},
                                   {"deviceId", "IPAD-2"},
                                   {"deviceName", "Pad"},
                                   {"deviceType", 4},
                                   {"ip", "127.0.0.2"},
                                   {"port", 41000}}));
    QVERIFY(m_cloud.registerPhone(
        {{"uid", 99}, {"deviceId", "OTHER"}, {"deviceType", 2}, {"ip", "127.0.0.3"}, {"port", 1}}));

    const std::unique_ptr<NoxBaseFacilityList> list = reportAndTakeList();
    QVERIFY(list);
    QCOMPARE(describe(list.get()),
             QStringList({"AND-1 type=2 name=Mi state=2 url=http://127.0.0.1:8080 port=8080 net=0 policy=1",
                          "IPAD-2 type=4 name=Pad state=2 url=http://127.0.0.2:41000 port=41000 net=1 policy=0"}));
    // The user's own devices: tied to the signed-in account.
    QCOMPARE(list->at(0)->usrId(), uid);
    QCOMPARE(list->at(0)->ownerName(), QString::fromUtf8(NoxCloudTestPeer::kNick));
    QVERIFY(!list->at(0)->isLocal());

    // Signed in: the report goes alone, and says who and where this PC is.
    QCOMPARE(m_cloud.requestsTo(QStringLiteral("/zavorir/user")).size(), 0);
    const QList<QJsonObject> reports = m_cloud.requestsTo(QStringLiteral("/zavorir/report"));
    QCOMPARE(reports.size(), 1);
    const QString pc = NoxLocalDevice::instance()->deviceName();
    // The sent body must equal this object as serialised by NoxUtils::jsonString, so both field
    // order and values matter; ssid and bssid carry fixed text for a PC.
    const QJsonObject expected{{"cmd", "REPORT_NETWORK_INFO"},
                               {"status", 1},
                               {"ip", NoxUtils::localIp()},
                               {"device", pc},
                               {"deviceType", 0},
                               {"deviceName", pc},
                               {"version", 1},
                               {"ssid", "PC/MAC SSID"},
                               {"bssid", "PC/MAC BSSID"}};
    QCOMPARE(reports.first().value("body").toString(), NoxUtils::jsonString(expected));
    QVERIFY(pc.startsWith(QLatin1String("Win_")));
}

void TestNoxDiskManager::answers_data()
{
    QTest::addColumn<QJsonObject>("endpoint"); // switch of /zavorir/report
    QTest::addColumn<bool>("emitted");
    QTest::addColumn<QStringList>("devices");

    // Every json answer wraps its devices with result 0, so these rows differ only in the devices
    // array; the last three rows change the result or the form of the answer instead.
    const auto answer = [](const QJsonArray& devices) {
        return QJsonObject{{"mode", "json"}, {"body", QJsonObject{{"result", 0}, {"devices", devices}}}};
    };
    QTest::newRow("no devices: an empty list") << answer({}) << true << QStringList();
    // Shows the mapping: status 0 and 4 give state 3, and statuses 1 to 3 give state 2.
    QTest::newRow("status 0 off line, 1-3 on line, others off line")
        << answer({device("S0", 2, 0, "1"), device("S1", 2, 1, "1"), device("S2", 3, 2, "1"), device("S3", 4, 3, "1"),
                   device("S4", 2, 4, "1")})
        << true
        << QStringList({"S0 type=2 name=N-S0 state=3 url=http://10.0.0.5:1 port=1 net=1 policy=0",
                        "S1 type=2 name=N-S1 state=2 url=http://10.0.0.5:1 port=1 net=1 policy=0",
                        "S2 type=3 name=N-S2 state=2 url=http://10.0.0.5:1 port=1 net=1 policy=0",
                        "S3 type=4 name=N-S3 state=2 url=http://10.0.0.5:1 port=1 net=1 policy=0",
                        "S4 type=2 name=N-S4 state=3 url=http://10.0.0.5:1 port=1 net=1 policy=0"});
    // Types 0, 1 and 5 and a record without deviceType are dropped; of the types in these rows,
    // only 2, 3 and 4 reach the expected lists.
    QTest::newRow("only phones and pads are listed")
        << answer({device("PC", 1, 1, "1"), device("T0", 0, 1, "1"), device("T5", 5, 1, "1"),
                   QJsonObject{{"device", "NOTYPE"}, {"status", 1}}, device("OK", 2, 1, "1")})
        << true << QStringList({"OK type=2 name=N-OK state=2 url=http://10.0.0.5:1 port=1 net=1 policy=0"});
    // A port sent as text is read as a number. A missing port, "80x" and "70000" (above 65535) all
    // become 0, and the url then ends in :0.
    QTest::newRow("port as text, missing or not a port")
        << answer(
               {device("P1", 2, 1, "8080"), device("P2", 2, 1), device("P3", 2, 1, "80x"), device("P4", 2, 1, "70000")})
        << true
        << QStringList({"P1 type=2 name=N-P1 state=2 url=http://10.0.0.5:8080 port=8080 net=1 policy=0",
                        "P2 type=2 name=N-P2 state=2 url=http://10.0.0.5:0 port=0 net=1 policy=0",
                        "P3 type=2 name=N-P3 state=2 url=http://10.0.0.5:0 port=0 net=1 policy=0",
                        "P4 type=2 name=N-P4 state=2 url=http://10.0.0.5:0 port=0 net=1 policy=0"});
    // Of dup and DUP, the first is kept with its own type and port, and the record with an empty
    // id is dropped.
    QTest::newRow("one record per device id, without regard to case")
        << answer({device("dup", 2, 1, "1"), device("DUP", 3, 1, "2"), device("", 2, 1, "3")}) << true
        << QStringList({"dup type=2 name=N-dup state=2 url=http://10.0.0.5:1 port=1 net=1 policy=0"});
    // Without deviceName the name is empty, and the server's networkState 0 and mobileDataPolicy 1
    // replace the net=1 policy=0 seen in the other rows.
    QTest::newRow("network state and policy from the server")
        << answer({QJsonObject{{"device", "M"},
                               {"deviceType", 2},
                               {"status", 1},
                               {"port", "9"},
                               {"ip", "1.2.3.4"},
                               {"networkState", 0},
                               {"mobileDataPolicy", 1}}})
        << true << QStringList({"M type=2 name= state=2 url=http://1.2.3.4:9 port=9 net=0 policy=1"});
    // In these three rows no list is emitted, so reportAndTakeList returns null and the devices
    // column is not compared.
    QTest::newRow("non-zero result: nothing")
        << QJsonObject{{"mode", "result"}, {"result", 7}} << false << QStringList();
    QTest::newRow("no result: nothing") << QJsonObject{{"mode", "json"},
                                                       {"body", QJsonObject{{"devices", QJsonArray()}}}}
                                        << false << QStringList();
    QTest::newRow("not JSON: nothing") << QJsonObject{{"mode", "garbage"}} << false << QStringList();
}

void TestNoxDiskManager::answers()
{
    QFETCH(QJsonObject, endpoint);
    QFETCH(bool, emitted);
    QFETCH(QStringList, devices);
    QVERIFY(m_cloud.setEndpoint(QStringLiteral("/zavorir/report"), endpoint));
    const std::unique_ptr<NoxBaseFacilityList> list = reportAndTakeList();
    // A missing list must coincide exactly with the rows marked as not emitted.
    QCOMPARE(bool(list), emitted);
    if (list)
        QCOMPARE(describe(list.get()), devices);
    // Whatever the answer, including ones it rejects, the manager holds no open request
    // afterwards.
    QVERIFY(!NoxDiskManager::instance()->hasRequests());
}

void TestNoxDiskManager::signedOutSignsInAlongside()
{
    // A new run whose account was signed in last time: not signed in yet.
    NoxUser* user = NoxUser::instance();
    // Saving and then destroying the singleton makes the next instance() load the saved account as
    // on a new run: in the SignedInBefore state, not signed in.
    user->save();
    NoxUser::destroyInstance();
    user = NoxUser::instance();
    QCOMPARE(user->state(), int(NoxUser::SignedInBefore));
    // The 1500 ms delay keeps the sign-in unanswered long enough for the report to be seen
    // arriving first.
    QVERIFY(m_cloud.setEndpoint(QStringLiteral("/zavorir/user"), QJsonObject{{"delayMs", 1500}}));

    QSignalSpy loginResult(user, &NoxUser::loginResult);
    NoxDiskManager::instance()->reportNetworkInfo();
    // The report does not wait for the sign-in: it arrives while the sign-in is unanswered.
    QVERIFY(m_cloud.peer.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/zavorir/report"))));
    QVERIFY(loginResult.isEmpty());
    const QList<QJsonObject> logins = m_cloud.requestsTo(QStringLiteral("/zavorir/user"));
    QCOMPARE(logins.size(), 1);
    // The journal's json field holds the parsed request; the single request to /zavorir/user is
    // the LOGIN command.
    QCOMPARE(logins.first().value("json").toObject().value("cmd").toString(), QStringLiteral("LOGIN"));

    QVERIFY(loginResult.wait(5000));
    QCOMPARE(loginResult.first().first().toInt(), 0);
    QVERIFY(user->isLogin());
    // Puts the user endpoint back so later tests are not slowed by the delay.
    QVERIFY(m_cloud.setEndpoint(QStringLiteral("/zavorir/user"), QJsonObject{{"mode", "normal"}}));
}

void TestNoxDiskManager::reportLeavesTheUsersSignInCallback()
{
    NoxUser* user = NoxUser::instance();
    user->save();
    NoxUser::destroyInstance();
    user = NoxUser::instance();
    QVERIFY(!user->isLogin());
    // The 800 ms delay keeps the user's sign-in unanswered while the report starts its own.
    QVERIFY(m_cloud.setEndpoint(QStringLiteral("/zavorir/user"), QJsonObject{{"delayMs", 800}}));
    QSignalSpy loginResult(user, &NoxUser::loginResult);
    // The user signs in (a dialog waits for its callback) while the minute's report signs in
    // by itself.
    QList<int> users;
    user->login([&users](int code) { users << code; });
    NoxDiskManager::instance()->reportNetworkInfo();
    // Two loginResult emissions show that two sign-ins were answered, the user's and the report's.
    QTRY_COMPARE_WITH_TIMEOUT(loginResult.count(), 2, 5000);
    // The user's callback runs exactly once, with 0, so the report's sign-in neither takes it over
    // nor calls it again.
    QCOMPARE(users, QList<int>{0});
    QVERIFY(m_cloud.setEndpoint(QStringLiteral("/zavorir/user"), QJsonObject{{"mode", "normal"}}));
}

NOX_TEST_GUILESS_MAIN(TestNoxDiskManager)
#include "tst_noxdiskmanager.moc"
