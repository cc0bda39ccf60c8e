/*
 * Runs a cloud peer and a phone peer as separate processes and checks over HTTPS how pushes reach
 * a PC's long poll on /noxdisk/pcPush and how the PC's connect messages are relayed to the phone.
 * initTestCase starts both peers once and registers a second phone that no peer answers for.
 * Before each test, init resets both peers, signs both users in again and clears both journals, so
 * each test starts with empty queues and live cookies. Held fetches are started on their own
 * QNetworkAccessManager and left open while pushes are queued through cloud control commands or
 * produced by phone control commands. The tests then read the replies, the cloud's queue counters
 * and the peers' journals.
 */
#include <QtTest>

#include <memory>
#include <vector>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "NoxPeerProcess.h"
#include "NoxTestHome.h"

namespace {

// The two seeded users. startCloud writes these ids, phones and password hashes into the seed, and
// signIn logs in with the same pairs, so the constants must agree.
constexpr int kUserId = 10001;
const QString kUserPhone = QStringLiteral("13800000000");
const QString kUserPassword = QStringLiteral("demo1234");
constexpr int kOtherUserId = 10002;
const QString kOtherPhone = QStringLiteral("13900000000");
const QString kOtherPassword = QStringLiteral("other5678");

// Identity of the PC and the phone. The phone peer is started with the phone values, and
// phonePushesReachThePc_data expects them back in its pushes.
const QString kPcId = QStringLiteral("Win_0A1B2C3D4E5F");
const QString kPhoneId = QStringLiteral("P-PUSH-1");
const QString kPhoneName = QStringLiteral("Push Phone");
const QString kOwnerName = QStringLiteral("Tester");
// connectRefusals uses kPhoneType + 1 as a device type that matches no registered phone.
constexpr int kPhoneType = 3;
constexpr int kAppVersion = 131;
// A phone the cloud knows from a registration only: nothing answers for it.
const QString kLinklessPhoneId = QStringLiteral("P-NO-LINK");

// The hold the cloud starts with; short, so that an empty fetch does not slow the tests.
constexpr int kStartHoldMs = 400;
// Long enough that a fetch answered before it was answered by a push.
constexpr int kLongHoldMs = 15000;

// Serializes without whitespace. Used for the JSON request bodies built in this file.
QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Lowercase hex SHA-256 of the UTF-8 text. It is used for both the seeded passwordSha256 and the
// LOGIN password field, so the tests send only the hash.
QString sha256(const QString& text)
{
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Takes the push by value, so the caller's copy keeps its id. This lets a test compare a delivered
// push, which carries the cloud's pushId, with the object it queued.
QJsonObject withoutPushId(QJsonObject push)
{
    push.remove("pushId");
    return push;
}

// A cloud peer seeded with the two users, in its own folder.
bool startCloud(NoxPeerProcess& cloud, const QStringList& arguments = {})
{
    // Seed entries. Each id must match the uid the tests send as noxuid for that user.
    const QJsonArray users{
        QJsonObject{
            {"phone", kUserPhone}, {"passwordSha256", sha256(kUserPassword)}, {"id", kUserId}, {"nick", "Nick"}},
        QJsonObject{{"phone", kOtherPhone},
                    {"passwordSha256", sha256(kOtherPassword)},
                    {"id", kOtherUserId},
                    {"nick", "Other"}},
    };
    // The seed file is written into the given peer's work folder. The private cloud in
    // stoppingTheCloudEndsAHeldFetch is seeded the same way.
    QFile seed(QDir(cloud.workDir()).filePath("users.json"));
    // If the seed cannot be opened or written, this returns false without starting the process.
    if (!seed.open(QIODevice::WriteOnly) || seed.write(QJsonDocument(users).toJson()) < 0)
        return false;
    seed.close();
    // The seed flag comes first, followed by extra flags such as --push-hold-ms.
    return cloud.start(QStringList{"--users", seed.fileName()} + arguments);
}

} // namespace

// Fixture that holds one cloud peer and one phone peer for the whole run. Its helpers wrap the
// cloud's HTTPS API and both peers' control commands.
class TestPushPeers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void heldFetchIsAnsweredByTheNextPush();
    void fetchEndsEmptyWhenTheHoldPasses_data();
    void fetchEndsEmptyWhenTheHoldPasses();
    void waitingPushesComeAtOnceInOrder();
    void everyHeldFetchOfThePcGetsThePush();
    void queuesArePerPc_data();
    void queuesArePerPc();
    void fetchRefusals_data();
    void fetchRefusals();
    void heldFetchesDoNotBlockOtherRequests();
    void stoppingTheCloudEndsAHeldFetch();

    void openGetsThePhonesAnswer_data();
    void openGetsThePhonesAnswer();
    void pcMessagesReachThePhone_data();
    void pcMessagesReachThePhone();
    void connectRefusals_data();
    void connectRefusals();
    void versionErrorReport_data();
    void versionErrorReport();

    void phonePushesReachThePc_data();
    void phonePushesReachThePc();
    void statePushesGoToConnectedPcs();
    void networkChangesReachTheRegistration();
    void phoneControlRefusals_data();
    void phoneControlRefusals();

private:
    // The API helpers build their URLs here, so they all reach m_cloud.
    // stoppingTheCloudEndsAHeldFetch builds its own URLs for its private cloud.
    QString apiUrl(const QString& path) const { return m_cloud.url("https", "https") + path; }
    // The session cookie ("NOXSESSION=...") of a sign-in; empty when it failed.
    QByteArray signIn(const QString& phone, const QString& password);
    // Adds the PC routing headers (noxuid of the first user, the PC id and deviceType 0) and the
    // cookie only when it is non-empty. connectRefusals builds its own header list so it can drop
    // or change one.
    NoxPeerReply postApi(const QString& path, const QByteArray& body, const QByteArray& cookie,
                         const QString& pcId = kPcId);
    // Posts to /noxdisk/msg/connect as the first user. A non-200 status becomes {code: -1,
    // status}, so callers can check the code field alone.
    QJsonObject connectMessage(const QJsonObject& body);
    // A fetch left running on its own network manager (each holds its own connection).
    QNetworkReply* startFetch(QNetworkAccessManager* manager, const QByteArray& cookie, int uid, const QString& pcId);
    // Blocking fetch that returns only when the cloud answers. With an empty queue it therefore
    // lasts about as long as the current hold.
    QJsonArray fetchNow(const QByteArray& cookie, int uid, const QString& pcId, int* status = nullptr);
    // Number of fetches the cloud is holding, read from the first queue the pushes command lists.
    // Returns 0 when no queue is listed.
    int heldFetches(int uid, const QString& pcId);
    // Queues through the cloud's control and returns the push as the cloud answers it, including
    // any pushId it added.
    QJsonObject queuePush(int uid, const QString& pcId, const QJsonObject& push, bool addPushId = true);
    QJsonObject phoneRelay() { return m_phone.control("status").value("relay").toObject(); }
    // Registered entry for this device id among the first user's phones. Returns an empty object
    // when the id is not listed.
    QJsonObject registration(const QString& deviceId);
    // The next relayed message of this kind the phone got.
    bool phoneGot(const QString& cmd, QJsonObject* message = nullptr);

    // TLS settings built from the development CA file. They are passed to each request and set on
    // the QNetworkRequest objects used for held fetches.
    QSslConfiguration m_ssl = NoxPeerProcess::trusting(NOXDISK_DEV_CA_CERT_PATH);
    NoxPeerProcess m_cloud{NoxPeerProcess::kCloud};
    NoxPeerProcess m_phone{NoxPeerProcess::kPhone};
    // Session cookies, renewed by init before each test. fetchRefusals signs the first user out,
    // so a cookie kept from an earlier test could be dead.
    QByteArray m_cookie;
    QByteArray m_otherCookie;
};

void TestPushPeers::initTestCase()
{
    // Requests go straight to the local peers, never through a system proxy.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    // The short start hold keeps empty fetches quick. fetchEndsEmptyWhenTheHoldPasses expects the
    // cloud to report this flag value again after init's reset.
    QVERIFY2(startCloud(m_cloud, {"--push-hold-ms", QString::number(kStartHoldMs)}), qPrintable(m_cloud.errorString()));
    // The phone gets its identity plus the cloud's URL and CA. Its pushes carry these values, and
    // it can reach the cloud on its own.
    QVERIFY2(m_phone.start({"--device-id", kPhoneId, "--device-name", kPhoneName, "--device-type",
                            QString::number(kPhoneType), "--owner-id", QString::number(kUserId), "--owner-name",
                            kOwnerName, "--app-version", QString::number(kAppVersion), "--cloud-url",
                            m_cloud.url("https", "https"), "--cloud-ca", NOXDISK_DEV_CA_CERT_PATH}),
             qPrintable(m_phone.errorString()));
    // Registers kLinklessPhoneId for the first user through the cloud's sim endpoint.
    // connectRefusals expects 503 for it, so it must still be known after each reset.
    const NoxPeerReply registered = NoxPeerProcess::post(apiUrl("/__sim/registerPhone"),
                                                         compact({{"uid", kUserId},
                                                                  {"deviceId", kLinklessPhoneId},
                                                                  {"deviceType", kPhoneType},
                                                                  {"ip", "127.0.0.1"},
                                                                  {"port", 9}}),
                                                         {}, m_ssl);
    QCOMPARE(registered.status, 200);
}

void TestPushPeers::init()
{
    // Phone first, then cloud, and each must answer code 0. toInt(-1) turns a missing code into a
    // failed comparison.
    QCOMPARE(m_phone.control("reset").value("code").toInt(-1), 0);
    QCOMPARE(m_cloud.control("reset").value("code").toInt(-1), 0);
    // Sign-in happens after the resets, so both cookies are fresh for this test.
    m_cookie = signIn(kUserPhone, kUserPassword);
    m_otherCookie = signIn(kOtherPhone, kOtherPassword);
    QVERIFY(!m_cookie.isEmpty() && !m_otherCookie.isEmpty());
    // Journals are cleared last, so the reset and sign-in requests do not match later
    // waitForJournal calls.
    QVERIFY(m_phone.clearJournal());
    QVERIFY(m_cloud.clearJournal());
}

QByteArray TestPushPeers::signIn(const QString& phone, const QString& password)
{
    const NoxPeerReply reply =
        NoxPeerProcess::post(apiUrl("/zavorir/user"),
                             compact({{"cmd", "LOGIN"}, {"phone", phone}, {"password", sha256(password)}}), {}, m_ssl);
    // A result other than 0, or no result at all, gives an empty cookie, which init's QVERIFY then
    // rejects.
    if (reply.json().value("result").toInt(-1) != 0)
        return QByteArray();
    // Keeps only the name=value part before the first ';'. Without a ';', indexOf gives -1 and
    // left(-1) returns the whole header.
    const QByteArray cookie = reply.header("Set-Cookie");
    return cookie.left(cookie.indexOf(';'));
}

NoxPeerReply TestPushPeers::postApi(const QString& path, const QByteArray& body, const QByteArray& cookie,
                                    const QString& pcId)
{
    // deviceType 0 is the type these tests use for the PC throughout. The noxuid header is always
    // kUserId, even when the body names the other user.
    QList<QPair<QByteArray, QByteArray>> headers{
        {"noxuid", QByteArray::number(kUserId)}, {"deviceId", pcId.toUtf8()}, {"deviceType", "0"}};
    if (!cookie.isEmpty())
        headers.append({"Cookie", cookie});
    return NoxPeerProcess::post(apiUrl(path), body, headers, m_ssl);
}

QJsonObject TestPushPeers::connectMessage(const QJsonObject& body)
{
    const NoxPeerReply reply = postApi("/noxdisk/msg/connect", compact(body), m_cookie);
    // Collapses any HTTP failure into code -1, so a caller comparing with {code: 0} sees the
    // failing status in the diff.
    if (reply.status != 200)
        return QJsonObject{{"code", -1}, {"status", reply.status}};
    return reply.json();
}

QNetworkReply* TestPushPeers::startFetch(QNetworkAccessManager* manager, const QByteArray& cookie, int uid,
                                         const QString& pcId)
{
    // Unlike fetchNow, this sends no routing headers, only the cookie and the JSON body. It
    // returns at once.
    QNetworkRequest request{QUrl(apiUrl("/noxdisk/pcPush"))};
    request.setSslConfiguration(m_ssl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("Cookie", cookie);
    // The caller owns the reply. Tests wrap it in a unique_ptr declared after its manager, so the
    // reply is deleted before the manager.
    return manager->post(request, compact({{"noxuid", uid}, {"deviceId", pcId}, {"deviceType", 0}}));
}

QJsonArray TestPushPeers::fetchNow(const QByteArray& cookie, int uid, const QString& pcId, int* status)
{
    const NoxPeerReply reply =
        postApi("/noxdisk/pcPush", compact({{"noxuid", uid}, {"deviceId", pcId}, {"deviceType", 0}}), cookie, pcId);
    if (status)
        *status = reply.status;
    const QJsonDocument document = QJsonDocument::fromJson(reply.body);
    // A body that is not a JSON array comes back as a one-string array holding the raw body. A
    // failing QCOMPARE then shows what the cloud sent, not just an empty array.
    return document.isArray() ? document.array() : QJsonArray{QString::fromUtf8("not an array: " + reply.body)};
}

int TestPushPeers::heldFetches(int uid, const QString& pcId)
{
    const QJsonArray queues = m_cloud.control("pushes", {{"uid", uid}, {"deviceId", pcId}}).value("queues").toArray();
    // Only the first listed queue is read. Callers filter by uid and device id, so that queue is
    // the one they asked about.
    return queues.isEmpty() ? 0 : queues.first().toObject().value("held").toInt();
}

QJsonObject TestPushPeers::queuePush(int uid, const QString& pcId, const QJsonObject& push, bool addPushId)
{
    // With addPushId false, the object is queued exactly as given. waitingPushesComeAtOnceInOrder
    // uses this for a push with no id and for a duplicate.
    return m_cloud.control("queue-push", {{"uid", uid}, {"deviceId", pcId}, {"push", push}, {"addPushId", addPushId}})
        .value("push")
        .toObject();
}

QJsonObject TestPushPeers::registration(const QString& deviceId)
{
    // Only the first user's phones are searched.
    for (const QJsonValue& phone : m_cloud.control("phones", {{"uid", kUserId}}).value("phones").toArray()) {
        if (phone.toObject().value("deviceId").toString() == deviceId)
            return phone.toObject();
    }
    return QJsonObject();
}

bool TestPushPeers::phoneGot(const QString& cmd, QJsonObject* message)
{
    QJsonObject entry;
    // Waits up to 3000 ms for an entry from the phone's relay listener on /__sim/relayed whose
    // JSON cmd matches.
    const bool found = m_phone.waitForJournal(
        [&](const QJsonObject& e) {
            return e.value("listener") == "relay" && e.value("path") == "/__sim/relayed" &&
                   e.value("json").toObject().value("cmd") == cmd;
        },
        3000, &entry);
    // On a timeout the entry stays empty, so *message becomes an empty object while the function
    // returns false.
    if (message)
        *message = entry.value("json").toObject();
    return found;
}

void TestPushPeers::heldFetchIsAnsweredByTheNextPush()
{
    // With a 15 s hold, timing separates the cases. A reply within 3 s can only come from the
    // push, not from the hold running out.
    QCOMPARE(m_cloud.control("set-push-hold", {{"ms", kLongHoldMs}}).value("code").toInt(-1), 0);
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(startFetch(&manager, m_cookie, kUserId, kPcId));
    // Waits until the cloud reports the fetch as held. Queuing earlier would leave the push
    // waiting and answer the fetch at once, bypassing the held path.
    QTRY_COMPARE(heldFetches(kUserId, kPcId), 1);
    QVERIFY(!reply->isFinished());

    const QJsonObject push{{"pushType", 1}, {"cmd", "OPENED"}, {"deviceId", kPhoneId}};
    // The clock starts right before queuing, so it measures from push to delivery.
    QElapsedTimer clock;
    clock.start();
    const QJsonObject queued = queuePush(kUserId, kPcId, push);
    QVERIFY(!queued.value("pushId").toString().isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 3000);
    QVERIFY2(clock.elapsed() < 3000, "the fetch waited for its hold time instead of the push");
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    QVERIFY(reply->header(QNetworkRequest::ContentTypeHeader).toString().startsWith("application/json"));
    const QJsonArray pushes = QJsonDocument::fromJson(reply->readAll()).array();
    // The reply holds exactly the queued push with its cloud-added pushId. The next line checks
    // that the other fields arrived unchanged.
    QCOMPARE(pushes, QJsonArray{queued});
    QCOMPARE(withoutPushId(queued), push);

    // Delivered once: the next fetch finds nothing.
    QCOMPARE(m_cloud.control("set-push-hold", {{"ms", 200}}).value("code").toInt(-1), 0);
    // A 200 ms hold keeps this empty fetch short. The empty array shows the push left the queue
    // when the held fetch got it.
    QCOMPARE(fetchNow(m_cookie, kUserId, kPcId), QJsonArray());
    // The counters agree: one delivered, no fetch still held and nothing waiting.
    const QJsonObject queue =
        m_cloud.control("pushes", {{"uid", kUserId}, {"deviceId", kPcId}}).value("queues").toArray().first().toObject();
    QCOMPARE(queue.value("delivered").toInt(), 1);
    QCOMPARE(queue.value("held").toInt(), 0);
    QCOMPARE(queue.value("waiting").toArray(), QJsonArray());
    // The cloud journal must record one pushDelivered event listing just this pushId.
    QVERIFY(m_cloud.waitForJournal(
        [&](const QJsonObject& e) {
            return e.value("event") == "pushDelivered" && e.value("pushIds").toArray() == QJsonArray{queued["pushId"]};
        },
        3000));
}

void TestPushPeers::fetchEndsEmptyWhenTheHoldPasses_data()
{
    QTest::addColumn<int>("holdMs"); // -1: the start value from the flag
    QTest::addColumn<int>("expectedMs");

    // A holdMs of -1 skips set-push-hold, so the cloud must report the 400 ms start value after
    // init's reset.
    QTest::newRow("hold from the flag") << -1 << kStartHoldMs;
    QTest::newRow("hold set by control") << 900 << 900;
    QTest::newRow("no hold") << 0 << 0;
}

void TestPushPeers::fetchEndsEmptyWhenTheHoldPasses()
{
    QFETCH(int, holdMs);
    QFETCH(int, expectedMs);

    // The set-push-hold answer must echo the new hold as holdMs.
    if (holdMs >= 0)
        QCOMPARE(m_cloud.control("set-push-hold", {{"ms", holdMs}}).value("holdMs").toInt(-1), holdMs);
    // Reads the hold before timing, so a wrong setting fails here rather than as a timing miss.
    QCOMPARE(m_cloud.control("pushes").value("holdMs").toInt(-1), expectedMs);
    QElapsedTimer clock;
    clock.start();
    int status = 0;
    const QJsonArray pushes = fetchNow(m_cookie, kUserId, kPcId, &status);
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(status, 200);
    QCOMPARE(pushes, QJsonArray());
    // The lower bound allows 50 ms of timer slack, the upper bound 3 s of overhead. With 900 ms, a
    // fetch from 850 ms up to under 3900 ms passes; with no hold, anything under 3000 ms does.
    QVERIFY2(elapsed >= expectedMs - 50 && elapsed < expectedMs + 3000, qPrintable(QString::number(elapsed)));
}

void TestPushPeers::waitingPushesComeAtOnceInOrder()
{
    // A long hold shows that pushes already waiting are returned at once, not held back.
    QCOMPARE(m_cloud.control("set-push-hold", {{"ms", kLongHoldMs}}).value("code").toInt(-1), 0);
    const QJsonObject first = queuePush(kUserId, kPcId, {{"pushType", 1}, {"cmd", "REQUEST"}, {"token", "12"}});
    // A push without an id, and a second copy of the first: the client must cope with both.
    const QJsonObject anonymous{{"pushType", 4}, {"cmd", "networkChange"}};
    // Without an added id the stored push equals what was sent, so the echo must compare equal.
    QCOMPARE(queuePush(kUserId, kPcId, anonymous, false), anonymous);
    // Queuing first again gives a second copy with the same pushId.
    QCOMPARE(queuePush(kUserId, kPcId, first, false), first);

    QElapsedTimer clock;
    clock.start();
    // One fetch returns all three in queue order, including the duplicate.
    QCOMPARE(fetchNow(m_cookie, kUserId, kPcId), QJsonArray({first, anonymous, first}));
    QVERIFY2(clock.elapsed() < 3000, "waiting pushes were held back");
    // A hold of 0 makes the check for an empty queue return immediately.
    QCOMPARE(m_cloud.control("set-push-hold", {{"ms", 0}}).value("code").toInt(-1), 0);
    QCOMPARE(fetchNow(m_cookie, kUserId, kPcId), QJsonArray());
}

void TestPushPeers::everyHeldFetchOfThePcGetsThePush()
{
    // The PC fetches again after an address change while the first fetch is still open;
    // that one may be dead, so the push must not go to it alone.
    QCOMPARE(m_cloud.control("set-push-hold", {{"ms", kLongHoldMs}}).value("code").toInt(-1), 0);
    // Two managers give two separate connections, like a PC's old and new route.
    QNetworkAccessManager oldRoute;
    QNetworkAccessManager newRoute;
    std::unique_ptr<QNetworkReply> first(startFetch(&oldRoute, m_cookie, kUserId, kPcId));
    // Waiting for each count to rise ensures both fetches are held at once before the push is
    // queued.
    QTRY_COMPARE(heldFetches(kUserId, kPcId), 1);
    std::unique_ptr<QNetworkReply> second(startFetch(&newRoute, m_cookie, kUserId, kPcId));
    QTRY_COMPARE(heldFetches(kUserId, kPcId), 2);

    const QJsonObject queued = queuePush(kUserId, kPcId, {{"pushType", 1}, {"cmd", "DISCONNECT"}});
    QTRY_VERIFY_WITH_TIMEOUT(first->isFinished() && second->isFinished(), 3000);
    // Both held fetches receive the same push with the same pushId.
    QCOMPARE(QJsonDocument::fromJson(first->readAll()).array(), QJsonArray{queued});
    QCOMPARE(QJsonDocument::fromJson(second->readAll()).array(), QJsonArray{queued});
    QCOMPARE(m_cloud.control("set-push-hold", {{"ms", 0}}).value("code").toInt(-1), 0);
    // Once both held fetches got it, the push is gone from the queue and is not delivered a third
    // time.
    QCOMPARE(fetchNow(m_cookie, kUserId, kPcId), QJsonArray());
}

void TestPushPeers::queuesArePerPc_data()
{
    QTest::addColumn<bool>("otherUser");
    QTest::addColumn<QString>("fetchAs");
    QTest::addColumn<bool>("delivered");

    QTest::newRow("same PC") << false << kPcId << true;
    // The lower-case PC id reaches the same queue, so the cloud matches device ids regardless of
    // case.
    QTest::newRow("same PC, id in other case") << false << kPcId.toLower() << true;
    QTest::newRow("another PC of the user") << false << "Win_FFFFFFFFFFFF" << false;
    // The same PC id under the other user is a separate queue.
    QTest::newRow("same PC id, another user") << true << kPcId << false;
}

void TestPushPeers::queuesArePerPc()
{
    QFETCH(bool, otherUser);
    QFETCH(QString, fetchAs);
    QFETCH(bool, delivered);

    // The push always goes to the first user's kPcId. Only the fetching side varies per row.
    const QJsonObject queued = queuePush(kUserId, kPcId, {{"pushType", 1}, {"cmd", "CLOSED_MANUAL"}});
    // The other user fetches with its own cookie and uid, so the request is allowed and only the
    // queue differs.
    const QJsonArray pushes =
        fetchNow(otherUser ? m_otherCookie : m_cookie, otherUser ? kOtherUserId : kUserId, fetchAs);
    QCOMPARE(pushes, delivered ? QJsonArray{queued} : QJsonArray());
    // Whatever another PC fetched, this PC still gets its push once.
    QCOMPARE(fetchNow(m_cookie, kUserId, kPcId), delivered ? QJsonArray() : QJsonArray{queued});
}

void TestPushPeers::fetchRefusals_data()
{
    QTest::addColumn<QString>("session"); // "none", "forged", "signed out", "signed in"
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    const QByteArray good = compact({{"noxuid", kUserId}, {"deviceId", kPcId}, {"deviceType", 0}});
    // 401 rows. No cookie, a made-up cookie, or a cookie whose session was signed out.
    QTest::newRow("no session cookie") << "none" << good << 401;
    QTest::newRow("unknown session") << "forged" << good << 401;
    QTest::newRow("session ended by sign-out") << "signed out" << good << 401;
    // The first user's cookie asking for the other user's queue is refused with 403, not 401.
    QTest::newRow("another user's queue")
        << "signed in" << compact({{"noxuid", kOtherUserId}, {"deviceId", kPcId}, {"deviceType", 0}}) << 403;
    // Bodies that cannot be parsed, that lack deviceId, or that give noxuid as text are refused
    // with 400.
    QTest::newRow("body not JSON") << "signed in" << QByteArray("noxuid=10001") << 400;
    QTest::newRow("no device id") << "signed in" << compact({{"noxuid", kUserId}, {"deviceType", 0}}) << 400;
    QTest::newRow("user id as text") << "signed in" << compact({{"noxuid", "10001"}, {"deviceId", kPcId}}) << 400;
}

void TestPushPeers::fetchRefusals()
{
    QFETCH(QString, session);
    QFETCH(QByteArray, body);
    QFETCH(int, status);

    QByteArray cookie = m_cookie;
    // For "signed out", the cookie is first ended by LOGOUT and then sent. For "forged", a made-up
    // value of the same form is sent.
    if (session == "none")
        cookie.clear();
    else if (session == "forged")
        cookie = "NOXSESSION=0123456789abcdef0123456789abcdef";
    else if (session == "signed out")
        QCOMPARE(postApi("/zavorir/user", compact({{"cmd", "LOGOUT"}}), cookie).json().value("result").toInt(-1), 0);

    // A long hold plus a waiting push. A refused fetch must neither take the push nor be held.
    QCOMPARE(m_cloud.control("set-push-hold", {{"ms", kLongHoldMs}}).value("code").toInt(-1), 0);
    const QJsonObject queued = queuePush(kUserId, kPcId, {{"pushType", 1}, {"cmd", "OPENED"}});
    QElapsedTimer clock;
    clock.start();
    const NoxPeerReply reply = postApi("/noxdisk/pcPush", body, cookie);
    QCOMPARE(reply.status, status);
    // For each refusal, the JSON code repeats the HTTP status.
    QCOMPARE(reply.json().value("code").toInt(), status);
    // Half the hold, 7500 ms, is the limit. A refused fetch that was held would run until the 15 s
    // hold ended.
    QVERIFY2(clock.elapsed() < kLongHoldMs / 2, "a refused fetch was held");

    // The refused fetch took nothing.
    const QByteArray owner = session == "signed out" ? signIn(kUserPhone, kUserPassword) : m_cookie;
    // The push is still waiting, so the refused fetch consumed nothing.
    QCOMPARE(fetchNow(owner, kUserId, kPcId), QJsonArray{queued});
}

void TestPushPeers::heldFetchesDoNotBlockOtherRequests()
{
    // More held fetches than a web server has workers by default.
    constexpr int kPcs = 12;
    // A long hold keeps all twelve fetches open during the checks below.
    QCOMPARE(m_cloud.control("set-push-hold", {{"ms", kLongHoldMs}}).value("code").toInt(-1), 0);
    // Managers are declared before replies, so at scope end the replies are destroyed first.
    std::vector<std::unique_ptr<QNetworkAccessManager>> managers;
    std::vector<std::unique_ptr<QNetworkReply>> fetches;
    // Each fetch uses its own PC id, so each queue should show exactly one held fetch.
    const auto pcId = [](int i) { return QStringLiteral("Win_PC%1").arg(i); };
    for (int i = 0; i < kPcs; ++i) {
        managers.push_back(std::make_unique<QNetworkAccessManager>());
        fetches.emplace_back(startFetch(managers.back().get(), m_cookie, kUserId, pcId(i)));
    }
    // Polls all twelve queues until each reports one held fetch, within 10 s.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (int i = 0; i < kPcs; ++i) {
                if (heldFetches(kUserId, pcId(i)) != 1)
                    return false;
            }
            return true;
        }(),
        10000);

    QElapsedTimer clock;
    clock.start();
    // While all twelve are held, a sign-in and a ping must together finish within 3 s.
    QVERIFY(!signIn(kOtherPhone, kOtherPassword).isEmpty());
    QCOMPARE(NoxPeerProcess::get(apiUrl("/__sim/ping"), m_ssl).status, 200);
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));

    // Each push carries its own PC's id as deviceId. The loop below can then tell that each fetch
    // received its own queue's push.
    for (int i = 0; i < kPcs; ++i)
        queuePush(kUserId, pcId(i), {{"pushType", 1}, {"cmd", "OPENED"}, {"deviceId", pcId(i)}});
    for (int i = 0; i < kPcs; ++i) {
        // Each held fetch must finish within 3 s of the pushes being queued.
        QTRY_VERIFY_WITH_TIMEOUT(fetches[i]->isFinished(), 3000);
        const QJsonArray pushes = QJsonDocument::fromJson(fetches[i]->readAll()).array();
        QCOMPARE(pushes.size(), 1);
        QCOMPARE(pushes.first().toObject().value("deviceId").toString(), pcId(i));
    }
}

void TestPushPeers::stoppingTheCloudEndsAHeldFetch()
{
    // A private cloud, so stopping it leaves m_cloud running for the other tests.
    NoxPeerProcess cloud(NoxPeerProcess::kCloud);
    // With a 60 s hold, an answer inside the 2 s windows below can only come from the stop.
    QVERIFY2(startCloud(cloud, {"--push-hold-ms", "60000"}), qPrintable(cloud.errorString()));
    const NoxPeerReply login = NoxPeerProcess::post(
        cloud.url("https", "https") + "/zavorir/user",
        compact({{"cmd", "LOGIN"}, {"phone", kUserPhone}, {"password", sha256(kUserPassword)}}), {}, m_ssl);
    // Same cookie trimming as signIn, written out here because signIn and apiUrl target m_cloud.
    QByteArray cookie = login.header("Set-Cookie");
    cookie = cookie.left(cookie.indexOf(';'));
    QVERIFY(!cookie.isEmpty());

    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(cloud.url("https", "https") + "/noxdisk/pcPush")};
    request.setSslConfiguration(m_ssl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("Cookie", cookie);
    std::unique_ptr<QNetworkReply> reply(
        manager.post(request, compact({{"noxuid", kUserId}, {"deviceId", kPcId}, {"deviceType", 0}})));
    // Waits for this cloud's first listed queue to report one held fetch before stopping.
    QTRY_COMPARE(
        cloud.control("pushes", {{"uid", kUserId}}).value("queues").toArray().first().toObject().value("held").toInt(),
        1);

    QElapsedTimer clock;
    clock.start();
    // The stop must return within 2 s even with a fetch held.
    QVERIFY(cloud.stop());
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    // Answered, not cut off: the stop released it.
    QTRY_VERIFY_WITH_TIMEOUT(reply->isFinished(), 2000);
    QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
    // The held fetch ends as a normal 200 with an empty array.
    QCOMPARE(reply->readAll(), QByteArray("[]"));
}

void TestPushPeers::openGetsThePhonesAnswer_data()
{
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QJsonObject>("network"); // set-network first, when not empty
    QTest::addColumn<QString>("toDeviceId");
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<bool>("connected");

    QTest::newRow("accepted") << "accept" << QJsonObject() << kPhoneId << "OPENED" << true;
    QTest::newRow("accepted, id in other case") << "accept" << QJsonObject() << kPhoneId.toLower() << "OPENED" << true;
    QTest::newRow("refused") << "refuse" << QJsonObject() << kPhoneId << "CLOSED_MANUAL" << false;
    QTest::newRow("mobile data") << "mobile-data" << QJsonObject() << kPhoneId << "CLOSED_MOBILE_DATA" << false;
    // networkState 0 with policy 1 turns an accepting phone's answer into CLOSED_MOBILE_DATA. The
    // next row, with policy 0, lets the same answer open.
    QTest::newRow("would accept, but on mobile data with the policy")
        << "accept" << QJsonObject{{"networkState", 0}, {"policy", 1}} << kPhoneId << "CLOSED_MOBILE_DATA" << false;
    QTest::newRow("on mobile data without the policy")
        << "accept" << QJsonObject{{"networkState", 0}, {"policy", 0}} << kPhoneId << "OPENED" << true;
}

void TestPushPeers::openGetsThePhonesAnswer()
{
    QFETCH(QString, answer);
    QFETCH(QJsonObject, network);
    QFETCH(QString, toDeviceId);
    QFETCH(QString, cmd);
    QFETCH(bool, connected);

    // Sets how the phone answers the next OPEN. init's reset restores accept.
    QCOMPARE(m_phone.control("set-open-answer", {{"answer", answer}}).value("code").toInt(-1), 0);
    if (!network.isEmpty())
        QCOMPARE(m_phone.control("set-network", network).value("code").toInt(-1), 0);
    const QJsonObject open{
        {"cmd", "OPEN"},       {"toUid", kUserId},  {"toDeviceId", toDeviceId}, {"toDeviceType", kPhoneType},
        {"deviceName", kPcId}, {"userName", "Nick"}};
    // The connect reply carries only code 0. The phone's answer is read from the PC's push queue
    // below.
    QCOMPARE(connectMessage(open), QJsonObject({{"code", 0}}));

    QJsonObject message;
    // The relayed OPEN names the sending PC and user through fromUid, fromDeviceId and userName.
    QVERIFY(phoneGot("OPEN", &message));
    QCOMPARE(message.value("fromUid").toInt(), kUserId);
    QCOMPARE(message.value("fromDeviceId").toString(), kPcId);
    QCOMPARE(message.value("userName").toString(), QString("Nick"));

    // Exactly one push comes back, and its cmd is the phone's answer.
    const QJsonArray pushes = fetchNow(m_cookie, kUserId, kPcId);
    QCOMPARE(pushes.size(), 1);
    const QJsonObject push = pushes.first().toObject();
    QVERIFY(!push.value("pushId").toString().isEmpty());
    QCOMPARE(push.value("pushType").toInt(), 1);
    QCOMPARE(push.value("cmd").toString(), cmd);
    QCOMPARE(push.value("deviceId").toString(), kPhoneId);
    QCOMPARE(push.value("noxuid").toInt(), kUserId);
    QCOMPARE(push.value("deviceType").toInt(), kPhoneType);
    // The network fields are checked only for CLOSED_MOBILE_DATA. Both the mobile-data answer row
    // and the policy row expect state 0 and policy 1.
    if (cmd == "CLOSED_MOBILE_DATA") {
        QCOMPARE(push.value("networkState").toInt(-1), 0);
        QCOMPARE(push.value("policy").toInt(-1), 1);
    }

    // Only an opened connection leaves a relay connection, recorded against the PC with via OPEN.
    const QJsonArray connections = phoneRelay().value("connections").toArray();
    QCOMPARE(connections.size(), connected ? 1 : 0);
    if (connected) {
        QCOMPARE(connections.first().toObject().value("deviceId").toString(), kPcId);
        QCOMPARE(connections.first().toObject().value("via").toString(), QString("OPEN"));
    }
}

void TestPushPeers::pcMessagesReachThePhone_data()
{
    QTest::addColumn<QString>("before"); // what the phone did first: "request", "open" or "disconnect"
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<bool>("samePushId"); // answer the phone's push, or an id it never sent
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("connectedVia"); // empty: not connected afterwards
    QTest::addColumn<bool>("stillPending");

    // ACCEPT quoting the phone's own REQUEST id connects with via REQUEST and clears the pending
    // request.
    QTest::newRow("ACCEPT of a request") << "request"
                                         << "ACCEPT" << true << 0 << "REQUEST" << false;
    QTest::newRow("REJECT_TOKEN of a request") << "request"
                                               << "REJECT_TOKEN" << true << 0 << "" << false;
    // An ACCEPT quoting an id the phone never sent gets code 404, yet the message is still relayed
    // and the request stays pending.
    QTest::newRow("ACCEPT of a request never made") << "request"
                                                    << "ACCEPT" << false << 404 << "" << true;
    // The PC's DISCONNECT carries no pushId, so samePushId is unused in this row.
    QTest::newRow("DISCONNECT from the PC") << "open"
                                            << "DISCONNECT" << false << 0 << "" << false;
    QTest::newRow("DISCONNECTED answering the phone") << "disconnect"
                                                      << "DISCONNECTED" << true << 0 << "" << false;
}

void TestPushPeers::pcMessagesReachThePhone()
{
    QFETCH(QString, before);
    QFETCH(QString, cmd);
    QFETCH(bool, samePushId);
    QFETCH(int, code);
    QFETCH(QString, connectedVia);
    QFETCH(bool, stillPending);

    // Routing fields shared by every message this test sends to the phone.
    const QJsonObject target{{"toUid", kUserId}, {"toDeviceId", kPhoneId}, {"toDeviceType", kPhoneType}};
    QString phonePushId;
    if (before == "request") {
        // The phone queues a REQUEST push for the PC. Its pushId is what the PC's answer must
        // quote, and the relay lists it as pending.
        phonePushId = m_phone.control("push-request", {{"uid", kUserId}, {"pcDeviceId", kPcId}, {"token", "77"}})
                          .value("push")
                          .toObject()
                          .value("pushId")
                          .toString();
        QCOMPARE(phoneRelay().value("pendingRequests").toArray(), QJsonArray{phonePushId});
    } else if (before == "open") {
        // A real OPEN, answered with init's default accept, leaves one connection for DISCONNECT
        // to remove.
        QJsonObject open = target;
        open.insert("cmd", "OPEN");
        open.insert("deviceName", kPcId);
        QCOMPARE(connectMessage(open).value("code").toInt(-1), 0);
        QCOMPARE(phoneRelay().value("connections").toArray().size(), 1);
    } else {
        phonePushId = m_phone.control("push-disconnect", {{"uid", kUserId}, {"pcDeviceId", kPcId}})
                          .value("push")
                          .toObject()
                          .value("pushId")
                          .toString();
    }
    // The PC first fetches the phone's push, which must carry the reported id. This also empties
    // the queue.
    if (!phonePushId.isEmpty())
        QCOMPARE(fetchNow(m_cookie, kUserId, kPcId).first().toObject().value("pushId").toString(), phonePushId);

    QJsonObject message = target;
    message.insert("cmd", cmd);
    // Other commands quote either the phone's id or an id it never sent.
    if (cmd != "DISCONNECT")
        message.insert("pushId", samePushId ? phonePushId : QStringLiteral("never-sent"));
    // Answers to a request also carry the PC's name and user name.
    if (cmd == "ACCEPT" || cmd == "REJECT_TOKEN") {
        message.insert("deviceName", kPcId);
        message.insert("userName", "Nick");
    }
    // For the 404 row this is the cloud's verdict, while the message below still reaches the
    // phone.
    QCOMPARE(connectMessage(message).value("code").toInt(-1), code);

    QJsonObject received;
    QVERIFY(phoneGot(cmd, &received));
    // Each field the PC sent arrives unchanged, and the cloud adds fromDeviceId and fromUid.
    for (auto it = message.begin(); it != message.end(); ++it)
        QCOMPARE(received.value(it.key()), it.value());
    QCOMPARE(received.value("fromDeviceId").toString(), kPcId);
    QCOMPARE(received.value("fromUid").toInt(), kUserId);

    const QJsonObject relay = phoneRelay();
    const QJsonArray connections = relay.value("connections").toArray();
    QCOMPARE(connections.size(), connectedVia.isEmpty() ? 0 : 1);
    if (!connectedVia.isEmpty())
        QCOMPARE(connections.first().toObject().value("via").toString(), connectedVia);
    // The request stays pending only when the answer quoted an unknown id.
    QCOMPARE(relay.value("pendingRequests").toArray().size(), stillPending ? 1 : 0);
}

void TestPushPeers::connectRefusals_data()
{
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");
    QTest::addColumn<QJsonObject>("headers"); // replaces routing headers; null: leaves one out

    // A well-formed OPEN to the given user and phone. Rows vary only the target or the headers.
    const auto open = [](int uid, const QString& deviceId) {
        return compact({{"cmd", "OPEN"},
                        {"toUid", uid},
                        {"toDeviceId", deviceId},
                        {"toDeviceType", kPhoneType},
                        {"deviceName", kPcId},
                        {"userName", "Nick"}});
    };
    // Outcomes about the target phone (404, 503) come back as HTTP 200 with the error in code.
    // Malformed requests and auth failures use the same number for status and code.
    QTest::newRow("no session") << false << open(kUserId, kPhoneId) << 401 << 401 << QJsonObject();
    QTest::newRow("unknown phone") << true << open(kUserId, "NO-SUCH-PHONE") << 200 << 404 << QJsonObject();
    // A real phone id under another owner is reported like an unknown phone.
    QTest::newRow("phone id of another owner") << true << open(kOtherUserId, kPhoneId) << 200 << 404 << QJsonObject();
    QTest::newRow("phone without a relay link")
        << true << open(kUserId, kLinklessPhoneId) << 200 << 503 << QJsonObject();
    QTest::newRow("unknown cmd") << true << compact({{"cmd", "HELLO"}, {"toUid", kUserId}, {"toDeviceId", kPhoneId}})
                                 << 400 << 400 << QJsonObject();
    // ACCEPT needs a pushId. DISCONNECT without toUid, or without toDeviceType, is refused as
    // well.
    QTest::newRow("answer without pushId")
        << true << compact({{"cmd", "ACCEPT"}, {"toUid", kUserId}, {"toDeviceId", kPhoneId}}) << 400 << 400
        << QJsonObject();
    QTest::newRow("no target") << true << compact({{"cmd", "DISCONNECT"}, {"toDeviceId", kPhoneId}}) << 400 << 400
                               << QJsonObject();
    QTest::newRow("body not JSON") << true << QByteArray("cmd=OPEN") << 400 << 400 << QJsonObject();
    QTest::newRow("another device type") << true
                                         << compact({{"cmd", "OPEN"},
                                                     {"toUid", kUserId},
                                                     {"toDeviceId", kPhoneId},
                                                     {"toDeviceType", kPhoneType + 1},
                                                     {"deviceName", kPcId},
                                                     {"userName", "Nick"}})
                                         << 200 << 404 << QJsonObject();
    QTest::newRow("no device type") << true
                                    << compact({{"cmd", "DISCONNECT"}, {"toUid", kUserId}, {"toDeviceId", kPhoneId}})
                                    << 400 << 400 << QJsonObject();
    // The relay requires the sending PC's routing headers.
    QTest::newRow("no noxuid header") << true << open(kUserId, kPhoneId) << 400 << 400
                                      << QJsonObject{{"noxuid", QJsonValue::Null}};
    QTest::newRow("no deviceId header") << true << open(kUserId, kPhoneId) << 400 << 400
                                        << QJsonObject{{"deviceId", QJsonValue::Null}};
    QTest::newRow("deviceType header not a number")
        << true << open(kUserId, kPhoneId) << 400 << 400 << QJsonObject{{"deviceType", "pc"}};
    // The first user's cookie with the other user's id in noxuid gets 403.
    QTest::newRow("another user in noxuid")
        << true << open(kUserId, kPhoneId) << 403 << 403 << QJsonObject{{"noxuid", QString::number(kOtherUserId)}};
}

void TestPushPeers::connectRefusals()
{
    QFETCH(bool, signedIn);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(int, code);
    QFETCH(QJsonObject, headers);

    // Default routing headers. A null value in the row's headers removes that header, and any
    // other value replaces it as text.
    QMap<QByteArray, QByteArray> routing{
        {"noxuid", QByteArray::number(kUserId)}, {"deviceId", kPcId.toUtf8()}, {"deviceType", "0"}};
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (it.value().isNull())
            routing.remove(it.key().toUtf8());
        else
            routing[it.key().toUtf8()] = it.value().toString().toUtf8();
    }
    // Converted to the pair list post takes. The cookie is appended only for signed-in rows.
    QList<QPair<QByteArray, QByteArray>> sent;
    for (auto it = routing.begin(); it != routing.end(); ++it)
        sent.append({it.key(), it.value()});
    if (signedIn)
        sent.append({"Cookie", m_cookie});
    const NoxPeerReply reply = NoxPeerProcess::post(apiUrl("/noxdisk/msg/connect"), body, sent, m_ssl);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.json().value("code").toInt(), code);
    // Waits until the cloud has journaled the request, so the phone is checked after the cloud
    // handled it.
    QVERIFY(m_cloud.waitForJournal(NoxPeerProcess::pathIs("/noxdisk/msg/connect"), 3000));
    // Nothing reached the phone and nothing waits for the PC.
    QCOMPARE(m_phone.control("ping").value("code").toInt(-1), 0);
    QVERIFY(m_phone.journal().isEmpty());
    // A hold of 0 makes the empty-queue check return at once. No push may have been queued for the
    // PC.
    QCOMPARE(m_cloud.control("set-push-hold", {{"ms", 0}}).value("code").toInt(-1), 0);
    QCOMPARE(fetchNow(m_cookie, kUserId, kPcId), QJsonArray());
}

void TestPushPeers::versionErrorReport_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("code");

    // A JSON report gets 200 with code 0. A body that is not JSON gets 400 in both fields.
    QTest::newRow("report") << compact({{"code", 20000}}) << 200 << 0;
    QTest::newRow("body not JSON") << QByteArray("<xml/>") << 400 << 400;
}

void TestPushPeers::versionErrorReport()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(int, code);

    // Headers are given directly: the cookie, noxuid as text and the two version headers, with no
    // deviceId or deviceType.
    const NoxPeerReply reply = NoxPeerProcess::post(
        apiUrl("/noxdisk/version/error"), body,
        {{"Cookie", m_cookie}, {"noxuid", "10001"}, {"versionName", "V3.4.0"}, {"versionCode", "96"}}, m_ssl);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.json().value("code").toInt(-1), code);
    QJsonObject entry;
    // In both rows the cloud journals the request, and the versionCode header reads back as sent.
    QVERIFY(m_cloud.waitForJournal(NoxPeerProcess::pathIs("/noxdisk/version/error"), 3000, &entry));
    QCOMPARE(NoxPeerProcess::header(entry, "versionCode"), QString("96"));
}

void TestPushPeers::phonePushesReachThePc_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QJsonObject>("args");
    QTest::addColumn<QJsonObject>("expected"); // the push without its "pushId"

    // Fields each REQUEST and DISCONNECT push from the phone carries, taken from the flags in
    // initTestCase.
    const QJsonObject identity{{"pushType", 1},
                               {"noxuid", kUserId},
                               {"userName", kOwnerName},
                               {"deviceId", kPhoneId},
                               {"deviceName", kPhoneName},
                               {"deviceType", kPhoneType},
                               {"appVersion", kAppVersion}};
    // Copy of object with the keys of more added or overwritten.
    const auto with = [](QJsonObject object, const QJsonObject& more) {
        for (auto it = more.begin(); it != more.end(); ++it)
            object.insert(it.key(), it.value());
        return object;
    };
    // The text token "0042" keeps its leading zeros.
    QTest::newRow("REQUEST") << "push-request" << QJsonObject{{"token", "0042"}}
                             << with(identity, {{"cmd", "REQUEST"}, {"token", "0042"}});
    // A numeric token 4321 reaches the PC as the string "4321".
    QTest::newRow("REQUEST, token given as a number")
        << "push-request" << QJsonObject{{"token", 4321}} << with(identity, {{"cmd", "REQUEST"}, {"token", "4321"}});
    // "omit" drops the token from the push, even though one was given.
    QTest::newRow("REQUEST without a token")
        << "push-request" << QJsonObject{{"token", "1"}, {"omit", QJsonArray{"token"}}}
        << with(identity, {{"cmd", "REQUEST"}});
    QTest::newRow("DISCONNECT") << "push-disconnect" << QJsonObject() << with(identity, {{"cmd", "DISCONNECT"}});
    // Type-4 pushes carry fewer fields. mobileDataPolicy adds noxuid and deviceType, and
    // networkChange has only deviceId, ip and port.
    QTest::newRow("mobileDataPolicy")
        << "set-network" << QJsonObject{{"networkState", 0}, {"policy", 1}}
        << QJsonObject{{"pushType", 4}, {"cmd", "mobileDataPolicy"}, {"deviceId", kPhoneId},    {"networkState", 0},
                       {"policy", 1},   {"noxuid", kUserId},         {"deviceType", kPhoneType}};
    QTest::newRow("networkChange") << "change-network" << QJsonObject{{"ip", "127.0.0.2"}, {"port", 4567}}
                                   << QJsonObject{{"pushType", 4},
                                                  {"cmd", "networkChange"},
                                                  {"deviceId", kPhoneId},
                                                  {"ip", "127.0.0.2"},
                                                  {"port", 4567}};
}

void TestPushPeers::phonePushesReachThePc()
{
    QFETCH(QString, command);
    QFETCH(QJsonObject, args);
    QFETCH(QJsonObject, expected);

    // A held fetch is waiting before the phone acts, so delivery goes through the held path.
    QCOMPARE(m_cloud.control("set-push-hold", {{"ms", kLongHoldMs}}).value("code").toInt(-1), 0);
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> fetch(startFetch(&manager, m_cookie, kUserId, kPcId));
    QTRY_COMPARE(heldFetches(kUserId, kPcId), 1);

    // uid and pcDeviceId are added to each row's arguments to name the PC the push is for.
    args.insert("uid", kUserId);
    args.insert("pcDeviceId", kPcId);
    const QJsonObject answer = m_phone.control(command, args);
    QCOMPARE(answer.value("code").toInt(-1), 0);
    // Commands answer either one push or a list of pushes. For a list, the first is taken.
    const QJsonObject sent =
        answer.contains("push") ? answer.value("push").toObject() : answer.value("pushes").toArray().first().toObject();
    QVERIFY(!sent.value("pushId").toString().isEmpty());

    QTRY_VERIFY_WITH_TIMEOUT(fetch->isFinished(), 3000);
    const QJsonArray pushes = QJsonDocument::fromJson(fetch->readAll()).array();
    // The held fetch receives exactly the push the phone reported, pushId included.
    QCOMPARE(pushes, QJsonArray{sent});
    QCOMPARE(withoutPushId(sent), expected);
}

void TestPushPeers::statePushesGoToConnectedPcs()
{
    // Without a PC named, the phone tells the PCs connected to it through the relay.
    const QString otherPc = QStringLiteral("Win_000000000001");
    // An accepted OPEN connects kPcId through the relay. Fetching its OPENED push then empties the
    // queue.
    QCOMPARE(connectMessage({{"cmd", "OPEN"},
                             {"toUid", kUserId},
                             {"toDeviceId", kPhoneId},
                             {"toDeviceType", kPhoneType},
                             {"deviceName", kPcId},
                             {"userName", "Nick"}})
                 .value("code")
                 .toInt(-1),
             0);
    QCOMPARE(fetchNow(m_cookie, kUserId, kPcId).first().toObject().value("cmd").toString(), QString("OPENED"));

    // set-network names no PC here, so the phone pushes to the PCs connected through the relay:
    // exactly one.
    const QJsonObject answer = m_phone.control("set-network", {{"networkState", 0}, {"policy", 0}});
    QCOMPARE(answer.value("pushes").toArray().size(), 1);
    const QJsonArray pushes = fetchNow(m_cookie, kUserId, kPcId);
    QCOMPARE(pushes, answer.value("pushes").toArray());
    QCOMPARE(pushes.first().toObject().value("cmd").toString(), QString("mobileDataPolicy"));
    // otherPc is not connected and gets nothing; the empty fetch ends after the start hold.
    QCOMPARE(fetchNow(m_cookie, kUserId, otherPc), QJsonArray());

    // Once the PC has gone, nobody is told.
    QCOMPARE(connectMessage(
                 {{"cmd", "DISCONNECT"}, {"toUid", kUserId}, {"toDeviceId", kPhoneId}, {"toDeviceType", kPhoneType}})
                 .value("code")
                 .toInt(-1),
             0);
    // After DISCONNECT, a network change produces no pushes.
    QCOMPARE(m_phone.control("change-network", {{"port", 4000}}).value("pushes").toArray(), QJsonArray());
    QCOMPARE(fetchNow(m_cookie, kUserId, kPcId), QJsonArray());
}

void TestPushPeers::networkChangesReachTheRegistration()
{
    // The phone's registered port is its http listener's port.
    const int filePort = m_phone.port("http");
    QJsonObject phone = registration(kPhoneId);
    QCOMPARE(phone.value("ip").toString(), QString("127.0.0.1"));
    QCOMPARE(phone.value("port").toInt(), filePort);
    // The relay link port must survive the address and policy changes.
    const int linkPort = phone.value("linkPort").toInt();
    QCOMPARE(linkPort, phoneRelay().value("linkPort").toInt(-1));

    QCOMPARE(m_phone.control("change-network", {{"ip", "127.0.0.2"}, {"port", 4567}}).value("code").toInt(-1), 0);
    QCOMPARE(m_phone.control("set-network", {{"networkState", 0}, {"policy", 1}}).value("code").toInt(-1), 0);
    phone = registration(kPhoneId);
    QCOMPARE(phone.value("ip").toString(), QString("127.0.0.2"));
    QCOMPARE(phone.value("port").toInt(), 4567);
    QCOMPARE(phone.value("networkState").toInt(-1), 0);
    QCOMPARE(phone.value("mobileDataPolicy").toInt(-1), 1);
    QCOMPARE(phone.value("linkPort").toInt(), linkPort);

    // The user's report shows the phone where it now claims to be.
    const NoxPeerReply report = postApi("/zavorir/report", compact({{"cmd", "REPORT_NETWORK_INFO"}}), m_cookie);
    bool listed = false;
    for (const QJsonValue& device : report.json().value("devices").toArray()) {
        if (device.toObject().value("device").toString() == kPhoneId) {
            listed = true;
            QCOMPARE(device.toObject().value("ip").toString(), QString("127.0.0.2"));
            QCOMPARE(device.toObject().value("port").toString(), QString("4567"));
            QCOMPARE(device.toObject().value("mobileDataPolicy").toInt(-1), 1);
        }
    }
    QVERIFY2(listed, report.body.constData());

    // The relay still reaches the phone, and a reset tells the cloud the start address again.
    QCOMPARE(m_phone.control("set-open-answer", {{"answer", "refuse"}}).value("code").toInt(-1), 0);
    QCOMPARE(m_phone.control("reset").value("code").toInt(-1), 0);
    phone = registration(kPhoneId);
    QCOMPARE(phone.value("ip").toString(), QString("127.0.0.1"));
    QCOMPARE(phone.value("port").toInt(), filePort);
    QCOMPARE(phone.value("networkState").toInt(-1), 1);
    QCOMPARE(phone.value("mobileDataPolicy").toInt(-1), 0);
    QCOMPARE(phoneRelay().value("openAnswer").toString(), QString("accept"));
}

void TestPushPeers::phoneControlRefusals_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QJsonObject>("args");

    // Base arguments naming the PC. Rows add to them or replace them.
    const QJsonObject pc{{"uid", kUserId}, {"pcDeviceId", kPcId}};
    const auto with = [&pc](const QJsonObject& more) {
        QJsonObject object = pc;
        for (auto it = more.begin(); it != more.end(); ++it)
            object.insert(it.key(), it.value());
        return object;
    };
    QTest::newRow("address not of this machine") << "change-network" << with({{"ip", "192.0.2.10"}});
    QTest::newRow("host name instead of an address") << "change-network" << with({{"ip", "phone.example"}});
    QTest::newRow("IPv6 address") << "change-network" << with({{"ip", "::1"}});
    QTest::newRow("port 0") << "change-network" << with({{"port", 0}});
    QTest::newRow("port too large") << "change-network" << with({{"port", 70000}});
    // The PC alone, with neither ip nor port, is refused as nothing changed.
    QTest::newRow("nothing changed") << "change-network" << pc;
    QTest::newRow("network state as text") << "set-network" << with({{"networkState", "0"}});
    QTest::newRow("request without token") << "push-request" << pc;
    // The REQUEST has a token but no uid or pcDeviceId.
    QTest::newRow("request without the PC") << "push-request" << QJsonObject{{"token", "1"}};
    QTest::newRow("disconnect with an empty PC id")
        << "push-disconnect" << QJsonObject{{"uid", kUserId}, {"pcDeviceId", ""}};
    QTest::newRow("unknown open answer") << "set-open-answer" << QJsonObject{{"answer", "maybe"}};
}

void TestPushPeers::phoneControlRefusals()
{
    QFETCH(QString, command);
    QFETCH(QJsonObject, args);

    // Snapshot of the registration, to show that a refused command changed nothing.
    const QJsonObject before = registration(kPhoneId);
    const QJsonObject answer = m_phone.control(command, args);
    // Each refusal answers code 400 with a non-empty msg.
    QCOMPARE(answer.value("code").toInt(-1), 400);
    QVERIFY(!answer.value("msg").toString().isEmpty());
    // Address, port and open answer are unchanged.
    QCOMPARE(registration(kPhoneId).value("ip"), before.value("ip"));
    QCOMPARE(registration(kPhoneId).value("port"), before.value("port"));
    QCOMPARE(phoneRelay().value("openAnswer").toString(), QString("accept"));
    // The cloud lists no queue at all, so no refused command produced a push.
    QCOMPARE(m_cloud.control("pushes").value("queues").toArray(), QJsonArray());
}

NOX_TEST_GUILESS_MAIN(TestPushPeers)
#include "tst_pushpeers.moc"
