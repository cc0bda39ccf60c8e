/*
 * Tests the NoxUser singleton against NoxCloudTestPeer, a simulated account and relay server. The
 * areas covered are how the stored state reads back, saving and loading, the login result codes,
 * session cookies, overlapping and background sign-ins, logout, avatar download, SMS codes and
 * password reset. init destroys the instance, clears the settings file and resets the peer, so
 * each test's first NoxUser::instance() builds a new object from the settings the test wrote just
 * before. Results are observed three ways: spies on loginResult, Codes lists filled by callbacks,
 * and the peer's request journal read through requestsTo, waitForJournal and waitForEvent.
 */
#include <csignal>

#include <sys/resource.h>

#include <QDir>
#include <QNetworkReply>
#include <QSettings>
#include <QtTest>

#include "NoxCloudTestPeer.h"
#include "NoxNetworkObject.h"
#include "NoxServerConfig.h"
#include "NoxTestHome.h"
#include "NoxUser.h"
#include "NoxUtils.h"

namespace {

// Codes a callback received, in order.
struct Codes
{
    // Tests compare the whole list, so a missing, extra or repeated call shows as a mismatch.
    QList<int> received;
    NoxUser::Callback callback()
    {
        // The lambda keeps a pointer to this Codes object, so the object must stay alive until the
        // request it was handed to is answered or dropped; each test keeps it on its stack for
        // that long.
        return [this](int code) { received.append(code); };
    }
};

// A guest nickname is a fixed prefix followed by exactly eight digits; the anchors reject anything
// before or after.
const QRegularExpression kGuestNick(QStringLiteral("^游客[0-9]{8}$"));

} // namespace

class TestNoxUser : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void storedState_data();
    void storedState();
    void guestNickWhenNoneIsKnown();
    void saveAndLoadKeepEveryField();
    void failedSaveKeepsTheEarlierAccount();

    void login_data();
    void login();
    void sessionReachesTheRelay_data();
    void sessionReachesTheRelay();
    void secondLoginBeforeTheFirstAnswer();
    void backgroundSignInKeepsTheUsersCallback_data();
    void backgroundSignInKeepsTheUsersCallback();
    void periodicSignInRenewsTheAvatar();
    void logoutAnswersAtOnce();
    void logoutOutrunsASignInInFlight();
    void checkAvatarNeedsASignIn();
    void avatarIsStoredThenCurrent();
    void avatarErrorPageIsNotStored();
    void smsAndPasswordReset();
    void smsTimeoutCallsNothing();

private:
    // Stores the test user's phone and password and signs in; true on code 0.
    bool signIn(const char* phone = NoxCloudTestPeer::kPhone, const char* password = NoxCloudTestPeer::kPassword);
    // Waits until the peer's answer to the n-th request from now has reached the client.
    static bool waitForReplies(QSignalSpy& finished, int count, int timeoutMs);

    // The peer is started once for the whole run and reset before every test, so its endpoint
    // switches and its journal never carry over from one test to the next.
    NoxCloudTestPeer m_cloud;
};

void TestNoxUser::initTestCase()
{
    // QSignalSpy can only record argument types the meta-type system knows; this registers
    // QNetworkReply* for the spies on the network object's signals.
    qRegisterMetaType<QNetworkReply*>();
    // A failure here makes Qt Test skip every test, and the peer's error text is shown.
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.peer.errorString()));
}

void TestNoxUser::init()
{
    // Destroyed first, so that the next instance() builds a new object that reads the cleared file
    // instead of keeping the previous test's fields.
    NoxUser::destroyInstance();
    QSettings settings(NoxTestHome::current().settingsFile(), QSettings::IniFormat);
    settings.clear();
    // Writes the empty file to disk before the code under test opens its own QSettings on the same
    // path.
    settings.sync();
    m_cloud.pointClientAt(QStringLiteral("127.0.0.1"));
    QVERIFY(m_cloud.reset());
    // With an empty journal, requestsTo counts only this test's requests; several tests assert
    // exact counts.
    QVERIFY(m_cloud.peer.clearJournal());
}

void TestNoxUser::cleanup()
{
    NoxUser::destroyInstance();
}

bool TestNoxUser::signIn(const char* phone, const char* password)
{
    NoxUser* user = NoxUser::instance();
    user->setPhone(QLatin1String(phone));
    user->setPassword(QLatin1String(password));
    QSignalSpy result(user, &NoxUser::loginResult);
    user->login();
    // Any of three things makes this false: no signal within 8 s, a nonzero code, or isLogin()
    // still false. 8 s is longer than the 5 s sign-in time-out, so a time-out comes back as code 2
    // instead of an expired wait.
    return result.wait(8000) && result.first().first().toInt() == 0 && user->isLogin();
}

bool TestNoxUser::waitForReplies(QSignalSpy& finished, int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // One wait can return after a single emission, so the loop waits again until enough emissions
    // arrive. All passes share one deadline; for example, with count 2 and a first reply at 100
    // ms, the second wait gets about 4900 ms. The minimum of 1 keeps the wait from being handed 0
    // when the deadline runs out between the check and the call.
    while (finished.count() < count && !deadline.hasExpired())
        finished.wait(int(qMax<qint64>(1, deadline.remainingTime())));
    // The replies' handlers run in the same emission; let queued work settle.
    QCoreApplication::processEvents();
    return finished.count() >= count;
}

void TestNoxUser::storedState_data()
{
    // Each row gives what sits in user/state before the instance exists, and what state(),
    // isLogin() and hasAccount() then report.
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("login");
    QTest::addColumn<bool>("account");
    QTest::newRow("nothing stored: integers default to 0, signed out") << QVariant() << 0 << false << false;
    // -1 reads as state 3, which the login test names NeverSignedIn.
    QTest::newRow("-1: never signed in") << QVariant(-1) << 3 << false << false;
    QTest::newRow("signed out") << QVariant(0) << 0 << false << false;
    // 2 reads back as 1, the value checkAvatarNeedsASignIn calls SignedInBefore. No row is signed
    // in straight after loading, and only states 1 and 2 count as having an account.
    QTest::newRow("signed in last time: must sign in again") << QVariant(2) << 1 << false << true;
    QTest::newRow("1 stays 1") << QVariant(1) << 1 << false << true;
}

void TestNoxUser::storedState()
{
    QFETCH(QVariant, stored);
    QFETCH(int, state);
    QFETCH(bool, login);
    QFETCH(bool, account);
    // An invalid QVariant leaves the key absent, which covers the default when nothing is stored.
    if (stored.isValid()) {
        QSettings settings(NoxTestHome::current().settingsFile(), QSettings::IniFormat);
        settings.setValue("user/state", stored);
    }
    NoxUser* user = NoxUser::instance();
    QCOMPARE(user->state(), state);
    QCOMPARE(user->isLogin(), login);
    QCOMPARE(user->hasAccount(), account);
}

void TestNoxUser::guestNickWhenNoneIsKnown()
{
    // The settings are empty after init, so the instance has no nick of its own and must invent a
    // guest nick.
    const QString nick = NoxUser::instance()->nick();
    QVERIFY2(kGuestNick.match(nick).hasMatch(), qPrintable(nick));
}

void TestNoxUser::saveAndLoadKeepEveryField()
{
    {
        // Every field is written straight into the file before the instance exists, so the first
        // instance() loads them all and save() must write each one back.
        QSettings settings(NoxTestHome::current().settingsFile(), QSettings::IniFormat);
        settings.beginGroup("user");
        settings.setValue("id", 4711);
        settings.setValue("guestId", 12);
        settings.setValue("phone", "13800000000");
        settings.setValue("nick", "小明");
        settings.setValue("gender", 1);
        settings.setValue("email", "m@example.invalid");
        settings.setValue("headPath", "/x/head.png");
        settings.setValue("headUrl", "h1");
        settings.setValue("state", 2);
    }
    NoxUser* user = NoxUser::instance();
    user->setPassword(QStringLiteral("secret"));
    // The plain password is never kept: the setter stores its SHA-256 hex digest.
    QCOMPARE(user->password(), NoxUtils::sha256Hex(QStringLiteral("secret")));
    user->save();
    NoxUser::destroyInstance();

    // This new instance reads only what save() wrote, so any field that save() drops fails one of
    // the comparisons below.
    user = NoxUser::instance();
    QCOMPARE(user->id(), 4711);
    QCOMPARE(user->guestId(), 12);
    QCOMPARE(user->phone(), QStringLiteral("13800000000"));
    QCOMPARE(user->nick(), QStringLiteral("小明"));
    QCOMPARE(user->gender(), 1);
    QCOMPARE(user->email(), QStringLiteral("m@example.invalid"));
    QCOMPARE(user->headPath(), QStringLiteral("/x/head.png"));
    QCOMPARE(user->headUrl(), QStringLiteral("h1"));
    QCOMPARE(user->password(), NoxUtils::sha256Hex(QStringLiteral("secret")));
    QCOMPARE(user->state(), 1); // saved as 1 after the reload turned 2 into 1
    // The password hash is what the server accepts: nobody else may read it.
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther;
    // Only the group and other bits are checked; the owner's bits are not asserted either way.
    QVERIFY(!(QFile::permissions(NoxTestHome::current().settingsFile()) & others));
}

void TestNoxUser::failedSaveKeepsTheEarlierAccount()
{
    const QString path = NoxTestHome::current().settingsFile();
    NoxUser* user = NoxUser::instance();
    user->setPhone(QStringLiteral("13800000000"));
    user->setPassword(QStringLiteral("secret"));
    // This first save must succeed; its bytes are the reference for the failed save below.
    user->save();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    QVERIFY(before.contains("13800000000"));

    // A file size limit makes the write of the new, larger file fail half-way (for root too).
    constexpr rlim_t kLimit = 4096;
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // When a write passes RLIMIT_FSIZE, the kernel sends SIGXFSZ, whose default action ends the
    // process. With the signal ignored, the write just fails, so save() can report the failure.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = kLimit;
    // Only the soft limit changes; the saved pair is put back right after the save.
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // 4 × 4096 = 16384 characters of phone number make the new file well over the 4096-byte limit.
    user->setPhone(QString(int(kLimit) * 4, QLatin1Char('9')));
    // If this warning is not printed, Qt Test fails the test, so the line also asserts that the
    // failure is reported.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not be saved")));
    user->save();
    // Restored straight after the save, so the reads, copies and later tests run without the
    // limit.
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, oldHandler);

    QVERIFY(file.open(QIODevice::ReadOnly));
    // The failed save must leave the old file byte for byte as it was.
    QCOMPARE(file.readAll(), before);
    file.close();
    // No half-written file is left beside it.
    const QStringList leftovers =
        QDir(QFileInfo(path).absolutePath()).entryList(QStringList{QStringLiteral("NoxDisk.conf.*")}, QDir::Files);
    // A lock file is allowed to remain; any other file matching the pattern is left over from the
    // failed write.
    QVERIFY2(leftovers.isEmpty() || leftovers == QStringList{QStringLiteral("NoxDisk.conf.lock")},
             qPrintable(leftovers.join(' ')));
    // The old file still reads in the same format (read from a copy: this process caches the file).
    const QString copy = NoxTestHome::current().path() + QStringLiteral("/copy.conf");
    QFile::remove(copy);
    QVERIFY(QFile::copy(path, copy));
    QSettings old(copy, QSettings::IniFormat);
    QCOMPARE(old.value("user/phone").toString(), QStringLiteral("13800000000"));
    QCOMPARE(old.value("user/password").toString(), NoxUtils::sha256Hex(QStringLiteral("secret")));
}

void TestNoxUser::login_data()
{
    QTest::addColumn<QString>("phone");
    QTest::addColumn<QString>("password");
    // Keys used by the rows: mode "json" with body replaces the answer, mode "garbage" with status
    // sends a non-JSON answer, and delayMs holds the answer back.
    QTest::addColumn<QJsonObject>("endpoint"); // switch of /zavorir/user; empty: normal
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("id");

    const QString phone = QLatin1String(NoxCloudTestPeer::kPhone);
    const QString password = QLatin1String(NoxCloudTestPeer::kPassword);
    QTest::newRow("accepted") << phone << password << QJsonObject() << 0 << 2 << NoxCloudTestPeer::kUserId;
    QTest::newRow("1020 no such user") << "13700000000" << password << QJsonObject() << 1020 << 0 << 0;
    QTest::newRow("1021 wrong password") << phone << "wrong" << QJsonObject() << 1021 << 0 << 0;
    // The body has no result field, so the code is -1 and the state becomes 0, even though an id
    // is present.
    QTest::newRow("no result: -1") << phone << password
                                   << QJsonObject{{"mode", "json"}, {"body", QJsonObject{{"id", 5}}}} << -1 << 0 << 0;
    // Success without an id still gives state 2, but id() stays 0 and the profile checks below are
    // skipped.
    QTest::newRow("accepted without id: id 0")
        << phone << password << QJsonObject{{"mode", "json"}, {"body", QJsonObject{{"result", 0}, {"nick", "n"}}}} << 0
        << 2 << 0;
    // Not JSON: reported like no answer, so that the caller hears back; the state stays.
    QTest::newRow("answer not JSON: 2") << phone << password << QJsonObject{{"mode", "garbage"}, {"status", 502}} << 2
                                        << 3 << 0;
    // Answered (with success) only after the 5 s time-out: 2, and the late answer is ignored.
    QTest::newRow("no answer within 5 s: 2") << phone << password << QJsonObject{{"delayMs", 6500}} << 2 << 3 << 0;
}

void TestNoxUser::login()
{
    QFETCH(QString, phone);
    QFETCH(QString, password);
    QFETCH(QJsonObject, endpoint);
    QFETCH(int, code);
    QFETCH(int, state);
    QFETCH(int, id);
    // Rows with an empty object keep the peer's normal sign-in handling.
    if (!endpoint.isEmpty())
        QVERIFY(m_cloud.setEndpoint(QStringLiteral("/zavorir/user"), endpoint));

    {
        // Start from "never signed in", so that a state left unchanged shows.
        QSettings settings(NoxTestHome::current().settingsFile(), QSettings::IniFormat);
        settings.setValue("user/state", -1);
    }
    NoxUser* user = NoxUser::instance();
    // The -1 written just above reads as NeverSignedIn; the rows that expect state 3 check that a
    // failed exchange leaves it untouched.
    QCOMPARE(user->state(), int(NoxUser::NeverSignedIn));
    user->setPhone(phone);
    user->setPassword(password);
    QSignalSpy result(user, &NoxUser::loginResult);
    Codes codes;
    QElapsedTimer clock;
    // Started right before login(), so elapsed measures when the code was reported.
    clock.start();
    user->login(codes.callback());
    // 9 s covers the 5 s time-out row with room to spare.
    QVERIFY(result.wait(9000));
    const qint64 elapsed = clock.elapsed();
    QCOMPARE(result.count(), 1);
    QCOMPARE(result.first().first().toInt(), code);
    // The signal and the callback must both carry the same single code.
    QCOMPARE(codes.received, QList<int>{code});
    if (endpoint.contains("delayMs")) {
        // Reported on the time-out tick after 5 s; the reply is dropped, and when the peer
        // answers (at 6.5 s) nothing more happens.
        QVERIFY2(elapsed >= 4900 && elapsed < 6500, qPrintable(QString::number(elapsed)));
        QTest::qWait(int(7000 - elapsed));
        QCOMPARE(result.count(), 1);
        QCOMPARE(codes.received.size(), 1);
    }
    QCOMPARE(user->state(), state);
    QCOMPARE(user->id(), id);

    const QList<QJsonObject> requests = m_cloud.requestsTo(QStringLiteral("/zavorir/user"));
    // Exactly one request: no row, time-out included, may retry.
    QCOMPARE(requests.size(), 1);
    const QJsonObject body = requests.first().value("json").toObject();
    QCOMPARE(body.value("cmd").toString(), QStringLiteral("LOGIN"));
    QCOMPARE(body.value("phone").toString(), phone);
    // The server receives the digest, never the plain password.
    QCOMPARE(body.value("password").toString(), NoxUtils::sha256Hex(password));
    QCOMPARE(body.value("product").toString(), QStringLiteral("disk"));
    // The client identity fields are fixed values; these assertions pin them.
    QCOMPARE(body.value("versionCode").toInt(), 96);
    QCOMPARE(body.value("noxVersionCode").toInt(), 96);
    QCOMPARE(body.value("versionName").toString(), QStringLiteral("NOXDISK-Win-V3.4.0"));
    QVERIFY(body.value("mac").toString().startsWith(QLatin1String("Win_")));

    // What was learnt is saved at once.
    QSettings settings(NoxTestHome::current().settingsFile(), QSettings::IniFormat);
    // State 3 is written as -1; for the time-out row, -1 is also the fallback, so a missing key
    // would pass as well. Every other state is stored as it is, for example 2 for an accepted
    // sign-in.
    QCOMPARE(settings.value("user/state", -1).toInt(), state == 3 ? -1 : state);
    // The profile is checked only when the server sent an id.
    if (code == 0 && id != 0) {
        QCOMPARE(user->nick(), QString::fromUtf8(NoxCloudTestPeer::kNick));
        QCOMPARE(user->gender(), NoxCloudTestPeer::kGender);
        QCOMPARE(settings.value("user/id").toInt(), id);
    }
}

void TestNoxUser::sessionReachesTheRelay_data()
{
    QTest::addColumn<QString>("relayHost");
    // One server for both: the copy must not cost the account server its own session.
    QTest::newRow("relay on the account server's host") << "127.0.0.1";
    QTest::newRow("relay on another host") << "localhost";
}

void TestNoxUser::sessionReachesTheRelay()
{
    QFETCH(QString, relayHost);
    // Changes the host the client uses, so cookies are stored under a different domain name in the
    // second row.
    m_cloud.pointClientAt(relayHost);
    QVERIFY(signIn());
    // The peer reports the session it handed out on sign-in; the client has to present exactly
    // this value.
    const QString session = m_cloud.waitForEvent(QStringLiteral("signedIn")).value("session").toString();
    QVERIFY(!session.isEmpty());
    const QString expected = QStringLiteral("NOXSESSION=") + session;

    // The next relayed request carries the session (the account service deletes the reply).
    NoxNetworkObject::instance()->get(NoxServerConfig::relayUrl() + QStringLiteral("/noxdisk/version/error"), nullptr);
    QJsonObject entry;
    QVERIFY(
        m_cloud.peer.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/noxdisk/version/error")), 5000, &entry));
    QVERIFY2(NoxPeerProcess::header(entry, "Cookie").contains(expected),
             qPrintable(NoxPeerProcess::header(entry, "Cookie")));
    // The part after ':' is the port, so only the host name is compared.
    QCOMPARE(NoxPeerProcess::header(entry, "Host").section(':', 0, 0), relayHost);
    for (const QNetworkCookie& cookie :
         NoxNetworkObject::instance()->cookiesForUrl(NoxServerConfig::relayUrl() + QStringLiteral("/noxdisk/x"))) {
        // Only the cookie set for /noxdisk/ is checked, and its domain must name the relay host.
        if (cookie.path() == QLatin1String("/noxdisk/")) // a host name is stored as ".host"
            QCOMPARE(cookie.domain().mid(cookie.domain().startsWith('.') ? 1 : 0), relayHost);
    }

    // And the account server still knows the client: the avatar check is answered, not refused.
    Codes codes;
    NoxUser::instance()->checkAvatar(codes.callback());
    // kAvatarStored means the picture was downloaded. The check only gets that far if the account
    // server accepted the session cookie.
    QTRY_COMPARE_WITH_TIMEOUT(codes.received, QList<int>{NoxUser::kAvatarStored}, 5000);
    const QList<QJsonObject> checks = m_cloud.requestsTo(QStringLiteral("/zavorir/user/head"));
    QVERIFY(!checks.isEmpty());
    QVERIFY(NoxPeerProcess::header(checks.first(), "Cookie").contains(expected));
}

void TestNoxUser::secondLoginBeforeTheFirstAnswer()
{
    // The 800 ms delay lets the second login() start before the first answer arrives.
    QVERIFY(m_cloud.setEndpoint(QStringLiteral("/zavorir/user"), QJsonObject{{"delayMs", 800}}));
    NoxUser* user = NoxUser::instance();
    user->setPhone(QLatin1String(NoxCloudTestPeer::kPhone));
    user->setPassword(QLatin1String(NoxCloudTestPeer::kPassword));
    QSignalSpy result(user, &NoxUser::loginResult);
    Codes first;
    Codes second;
    user->login(first.callback());
    user->login(second.callback());
    QTRY_COMPARE_WITH_TIMEOUT(result.count(), 2, 5000);
    // The later call's callback replaces the first one: it hears both answers, and the first hears
    // nothing.
    QCOMPARE(first.received, QList<int>());
    QCOMPARE(second.received, QList<int>({0, 0}));
    QVERIFY(user->isLogin());
}

void TestNoxUser::backgroundSignInKeepsTheUsersCallback_data()
{
    QTest::addColumn<bool>("renewal");
    QTest::newRow("session renewal") << true;
    QTest::newRow("sign-in before a report") << false;
}

void TestNoxUser::backgroundSignInKeepsTheUsersCallback()
{
    QFETCH(bool, renewal);
    // The 800 ms delay keeps the user's sign-in open while the background one starts.
    QVERIFY(m_cloud.setEndpoint(QStringLiteral("/zavorir/user"), QJsonObject{{"delayMs", 800}}));
    NoxUser* user = NoxUser::instance();
    user->setPhone(QLatin1String(NoxCloudTestPeer::kPhone));
    user->setPassword(QLatin1String(NoxCloudTestPeer::kPassword));
    QSignalSpy result(user, &NoxUser::loginResult);
    Codes users;
    Codes background;
    user->login(users.callback());
    // The program signs in by itself while the user's sign-in is on its way.
    if (renewal)
        QVERIFY(QMetaObject::invokeMethod(user, "onLoginTimer"));
    else
        user->loginInBackground(background.callback());
    QTRY_COMPARE_WITH_TIMEOUT(result.count(), 2, 5000);
    // Each caller hears about its own request, once.
    QCOMPARE(users.received, QList<int>{0});
    if (!renewal)
        QCOMPARE(background.received, QList<int>{0});
    QVERIFY(user->isLogin());
}

void TestNoxUser::periodicSignInRenewsTheAvatar()
{
    {
        // A phone and a hashed password in the file let the timer sign in without any setter being
        // called.
        QSettings settings(NoxTestHome::current().settingsFile(), QSettings::IniFormat);
        settings.setValue("user/state", 2);
        settings.setValue("user/phone", NoxCloudTestPeer::kPhone);
        settings.setValue("user/password", NoxUtils::sha256Hex(QLatin1String(NoxCloudTestPeer::kPassword)));
    }
    NoxUser* user = NoxUser::instance();
    // Every 30 minutes, whatever the state.
    const QList<QTimer*> timers = user->findChildren<QTimer*>();
    // The timer is found among the instance's children by its interval, 30 × 60 × 1000 = 1 800 000
    // ms, and must already be running with a stored state of 2.
    QVERIFY(std::any_of(timers.begin(), timers.end(),
                        [](QTimer* t) { return t->isActive() && t->interval() == 30 * 60 * 1000; }));

    QSignalSpy result(user, &NoxUser::loginResult);
    // Calls the timer's slot directly instead of waiting half an hour.
    QVERIFY(QMetaObject::invokeMethod(user, "onLoginTimer"));
    QVERIFY(result.wait(5000));
    QCOMPARE(result.first().first().toInt(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!user->headPath().isEmpty(), 5000);
    // Two avatar requests follow the sign-in, a check and then a download, as in
    // avatarIsStoredThenCurrent.
    QCOMPARE(m_cloud.requestsTo(QStringLiteral("/zavorir/user/head")).size(), 2);
}

void TestNoxUser::logoutAnswersAtOnce()
{
    QVERIFY(signIn());
    NoxUser* user = NoxUser::instance();
    QCOMPARE(user->nick(), QString::fromUtf8(NoxCloudTestPeer::kNick));
    // Clearing the journal drops the earlier LOGIN request, so the wait below can only find the
    // LOGOUT sent to the same path.
    QVERIFY(m_cloud.peer.clearJournal());
    QSignalSpy loggedOut(user, &NoxUser::logoutResult);
    user->logout();
    // Before any answer: nothing has run the event loop yet.
    QCOMPARE(loggedOut.count(), 1);
    QCOMPARE(user->state(), int(NoxUser::SignedOut));
    QCOMPARE(user->id(), 0);
    QVERIFY(user->password().isEmpty());
    QVERIFY(user->headUrl().isEmpty());
    QVERIFY2(kGuestNick.match(user->nick()).hasMatch(), qPrintable(user->nick()));
    QSettings settings(NoxTestHome::current().settingsFile(), QSettings::IniFormat);
    // The signed-out state and the new guest nick are written to the file at once.
    QCOMPARE(settings.value("user/state").toInt(), 0);
    QCOMPARE(settings.value("user/nick").toString(), user->nick());

    QJsonObject entry;
    QVERIFY(m_cloud.peer.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/zavorir/user")), 5000, &entry));
    const QJsonObject body = entry.value("json").toObject();
    QCOMPARE(body.value("cmd").toString(), QStringLiteral("LOGOUT"));
    QCOMPARE(body.value("product").toString(), QStringLiteral("disk"));
    // The server's later answer does not emit logoutResult a second time.
    QCOMPARE(loggedOut.count(), 1);
}

void TestNoxUser::logoutOutrunsASignInInFlight()
{
    QVERIFY(m_cloud.setEndpoint(QStringLiteral("/zavorir/user"), QJsonObject{{"delayMs", 800}}));
    NoxUser* user = NoxUser::instance();
    user->setPhone(QLatin1String(NoxCloudTestPeer::kPhone));
    user->setPassword(QLatin1String(NoxCloudTestPeer::kPassword));
    QSignalSpy result(user, &NoxUser::loginResult);
    // Counts replies from the network object, whoever issued them; the two expected are the login
    // and the logout.
    QSignalSpy finished(NoxNetworkObject::instance(), &NoxNetworkObject::finished);
    Codes codes;
    user->login(codes.callback());
    user->logout();
    // Both answers (a successful sign-in among them) arrive and change nothing.
    QVERIFY(waitForReplies(finished, 2, 5000));
    // The sign-in is accepted by the server, yet no result is emitted and no callback is called
    // after the logout.
    QCOMPARE(result.count(), 0);
    QVERIFY(codes.received.isEmpty());
    QCOMPARE(user->state(), int(NoxUser::SignedOut));
}

void TestNoxUser::checkAvatarNeedsASignIn()
{
    {
        QSettings settings(NoxTestHome::current().settingsFile(), QSettings::IniFormat);
        settings.setValue("user/state", 2);
        settings.setValue("user/id", NoxCloudTestPeer::kUserId);
    }
    NoxUser* user = NoxUser::instance();
    // A stored 2 reads as SignedInBefore, so there is no live session for the avatar check.
    QCOMPARE(user->state(), int(NoxUser::SignedInBefore));
    Codes codes;
    user->checkAvatar(codes.callback());
    // Something that does go out, sent after: once it arrived, an avatar request would have too.
    NoxNetworkObject::instance()->get(m_cloud.accountUrl() + QStringLiteral("/__sim/ping"), nullptr);
    QVERIFY(m_cloud.peer.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/__sim/ping"))));
    // Extra margin after the marker request, in case an avatar request was still on its way.
    QTest::qWait(300);
    QVERIFY(m_cloud.requestsTo(QStringLiteral("/zavorir/user/head")).isEmpty());
    QVERIFY(codes.received.isEmpty());
}

void TestNoxUser::avatarIsStoredThenCurrent()
{
    QVERIFY(signIn());
    NoxUser* user = NoxUser::instance();
    Codes codes;
    user->checkAvatar(codes.callback());
    QTRY_COMPARE_WITH_TIMEOUT(codes.received, QList<int>{NoxUser::kAvatarStored}, 5000);

    const QString dir =
        NoxTestHome::current().dataDir() + QStringLiteral("/user/") + QString::number(NoxCloudTestPeer::kUserId);
    for (const char* name : {"head.png", "head.jpg"}) {
        QFile file(dir + QLatin1Char('/') + QLatin1String(name));
        QVERIFY2(file.open(QIODevice::ReadOnly), name);
        // The same downloaded bytes are written under both names.
        QCOMPARE(file.readAll(), m_cloud.avatarBytes);
    }
    // No temporary file is left behind once the picture is in place.
    QVERIFY(!QFile::exists(dir + QStringLiteral("/head.tmp")));
    QCOMPARE(user->headPath(), QFileInfo(dir + QStringLiteral("/head.png")).absoluteFilePath());
    const QList<QJsonObject> heads = m_cloud.requestsTo(QStringLiteral("/zavorir/user/head"));
    QCOMPARE(heads.size(), 2);
    // The first request asks with cmd "check"; the second, with cmd "get", downloads the address
    // that headUrl() now holds.
    QCOMPARE(heads.at(0).value("query").toObject().value("cmd").toString(), QStringLiteral("check"));
    QCOMPARE(heads.at(0).value("query").toObject().value("noxuid").toString(), QStringLiteral("10001"));
    const QJsonObject get = heads.at(1).value("query").toObject();
    QCOMPARE(get.value("cmd").toString(), QStringLiteral("get"));
    QVERIFY(!user->headUrl().isEmpty());
    QCOMPARE(get.value("noxheadurl").toString(), user->headUrl());

    // Asked again with the picture in place: current, nothing downloaded.
    codes.received.clear();
    user->checkAvatar(codes.callback());
    QTRY_COMPARE_WITH_TIMEOUT(codes.received, QList<int>{NoxUser::kAvatarCurrent}, 5000);
    // The third request is only a check; no second download follows.
    QCOMPARE(m_cloud.requestsTo(QStringLiteral("/zavorir/user/head")).size(), 3);
    QSettings settings(NoxTestHome::current().settingsFile(), QSettings::IniFormat);
    QCOMPARE(settings.value("user/headUrl").toString(), user->headUrl());
    // The avatar's address and path were saved to the file, not only kept in memory.
    QCOMPARE(settings.value("user/headPath").toString(), user->headPath());
}

void TestNoxUser::avatarErrorPageIsNotStored()
{
    // This user has no picture: the download answers 404 with an HTML page.
    QVERIFY(signIn(NoxCloudTestPeer::kPlainPhone, NoxCloudTestPeer::kPlainPassword));
    NoxUser* user = NoxUser::instance();
    QSignalSpy finished(NoxNetworkObject::instance(), &NoxNetworkObject::finished);
    Codes codes;
    user->checkAvatar(codes.callback());
    // Two replies, the check and the failed download, must arrive before the assertions run.
    QVERIFY(waitForReplies(finished, 2, 5000));
    QCOMPARE(m_cloud.requestsTo(QStringLiteral("/zavorir/user/head")).size(), 2);
    // An error page is neither stored nor reported to the callback.
    QVERIFY(codes.received.isEmpty());
    QVERIFY(user->headPath().isEmpty());
    const QString dir =
        NoxTestHome::current().dataDir() + QStringLiteral("/user/") + QString::number(NoxCloudTestPeer::kPlainUserId);
    QVERIFY(!QFile::exists(dir + QStringLiteral("/head.png")));
}

void TestNoxUser::smsAndPasswordReset()
{
    NoxUser* user = NoxUser::instance();
    const QString phone = QLatin1String(NoxCloudTestPeer::kPhone);
    Codes codes;

    user->requestSmsCode(QStringLiteral("13700000000"), codes.callback());
    // 1020 is the same code login gives for an unknown phone.
    QTRY_COMPARE_WITH_TIMEOUT(codes.received, QList<int>{1020}, 5000);
    codes.received.clear();
    user->resetPassword(QStringLiteral("new-secret"), codes.callback());
    // A reset before any code has been checked is refused with 1040.
    QTRY_COMPARE_WITH_TIMEOUT(codes.received, QList<int>{1040}, 5000); // no SMS check yet
    codes.received.clear();

    user->requestSmsCode(phone, codes.callback());
    QTRY_COMPARE_WITH_TIMEOUT(codes.received, QList<int>{0}, 5000);
    // The peer publishes the code it "sent", so the test can answer it.
    const QJsonObject sent = m_cloud.waitForEvent(QStringLiteral("smsCode"));
    QCOMPARE(sent.value("mobile").toString(), phone);
    const QString code = sent.value("code").toString();
    QCOMPARE(code.size(), 6);
    codes.received.clear();
    // The wrong code is chosen so that it never equals the real one.
    const QString wrong = code == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000");
    user->checkSmsCode(phone, wrong, codes.callback());
    // A wrong code gets 1030.
    QTRY_COMPARE_WITH_TIMEOUT(codes.received, QList<int>{1030}, 5000);
    codes.received.clear();
    user->checkSmsCode(phone, code, codes.callback());
    QTRY_COMPARE_WITH_TIMEOUT(codes.received, QList<int>{0}, 5000);
    codes.received.clear();
    user->resetPassword(QStringLiteral("new-secret"), codes.callback());
    QTRY_COMPARE_WITH_TIMEOUT(codes.received, QList<int>{0}, 5000);
    // After success, the instance holds the new digest as its password.
    QCOMPARE(user->password(), NoxUtils::sha256Hex(QStringLiteral("new-secret")));
    const QList<QJsonObject> resets = m_cloud.requestsTo(QStringLiteral("/zavorir/user"));
    QCOMPARE(
        resets.last().value("json").toObject(),
        QJsonObject({{"cmd", "RESET_PASSWORD"}, {"newPassword", NoxUtils::sha256Hex(QStringLiteral("new-secret"))}}));

    // The new password signs in; the old one no longer does.
    user->setPhone(phone);
    QSignalSpy result(user, &NoxUser::loginResult);
    // No setPassword() call here: login() uses the digest that resetPassword() stored.
    user->login();
    QVERIFY(result.wait(5000));
    QCOMPARE(result.takeFirst().first().toInt(), 0);
    // signIn() sets the original password again, which must now be rejected.
    QVERIFY(!signIn());
}

void TestNoxUser::smsTimeoutCallsNothing()
{
    // The delay applies to the SMS path only; sign-in answers stay immediate.
    QVERIFY(m_cloud.setEndpoint(QStringLiteral("/zavorir/sms"), QJsonObject{{"delayMs", 6500}}));
    NoxUser* user = NoxUser::instance();
    Codes codes;
    QElapsedTimer clock;
    clock.start();
    user->requestSmsCode(QLatin1String(NoxCloudTestPeer::kPhone), codes.callback());
    // The time-out drops the request without a callback; nor does the peer's late answer
    // (after 6.5 s) call one.
    QTRY_VERIFY_WITH_TIMEOUT(!user->hasRequests(), 7000);
    QVERIFY(codes.received.isEmpty());
    // Waits until 7.5 s after the start, past the peer's answer at 6.5 s. qMax keeps the wait from
    // going negative if the clock is already past that point.
    QTest::qWait(int(qMax<qint64>(0, 7500 - clock.elapsed())));
    QVERIFY(codes.received.isEmpty());
}

NOX_TEST_GUILESS_MAIN(TestNoxUser)
#include "tst_noxuser.moc"
