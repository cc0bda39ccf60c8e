/*
 * Exercises the auto-update checker against a cloud peer process that answers both the permission
 * question and the version pages and journals every request it gets. The peer is started once per
 * run; `init` rebuilds the checker and user singletons, resets the peer, sets the default
 * permission answer to 0 and clears the journal, so each test reads only its own requests. A check
 * first asks the account server for the signed-in user's permission, then reads the release or
 * test page on the web listener. Tests then compare the journaled requests with the checker's
 * state and its `newVersion`/`notNewVersion` signals.
 */
#include <QDeadlineTimer>
#include <QSettings>
#include <QtTest>

#include "NoxAutoUpdateTool.h"
#include "NoxPeerProcess.h"
#include "NoxTestHome.h"
#include "NoxUser.h"

namespace {

// Written to the settings as `user/id`; the permission request must carry this number in its
// `uid`.
constexpr int kUserId = 4242;
const QString kReleasePage = QStringLiteral("/download/check/disk_pc_release");
const QString kTestPage = QStringLiteral("/download/check/disk_pc_release_test");
const QString kPermissionPath = QStringLiteral("/zavorir/update/permission");

} // namespace

class TestNoxAutoUpdateTool : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void permissionSelectsChannel_data();
    void permissionSelectsChannel();
    void unusablePermissionAnswerAsksAgain();
    void newVersionOncePerRun();
    void userCheck_data();
    void userCheck();
    void userCheckOfMissingPageSaysNothing();

private:
    // Waits until every request of the tool was answered.
    bool settled(NoxAutoUpdateTool* tool);
    // Paths of requests to the web listener only, in journal order, so permission requests are
    // left out.
    QStringList pagesRequested();

    NoxPeerProcess m_cloud{NoxPeerProcess::kCloud};
};

void TestNoxAutoUpdateTool::initTestCase()
{
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.errorString()));
    // The account URL is set once, but the web URL is set in `init` because
    // `userCheckOfMissingPageSaysNothing` points it elsewhere.
    qputenv("NOXDISK_ACCOUNT_URL", m_cloud.url("https", "https").toUtf8());
    // The signed-in user whose permission the checker asks for.
    QSettings settings(NoxTestHome::current().settingsFile(), QSettings::IniFormat);
    settings.setValue("user/id", kUserId);
}

void TestNoxAutoUpdateTool::init()
{
    qputenv("NOXDISK_WEB_URL", m_cloud.url("web").toUtf8());
    // Fresh singletons make every test start with the permission unknown (-1) and no version news
    // from an earlier test.
    NoxAutoUpdateTool::destroyInstance();
    NoxUser::destroyInstance();
    QCOMPARE(m_cloud.control("reset").value("code").toInt(), 0);
    // With result 0 every test that does not set the permission itself reads the release page.
    QCOMPARE(m_cloud.control("set-permission", {{"result", 0}}).value("code").toInt(), 0);
    QVERIFY(m_cloud.clearJournal());
}

void TestNoxAutoUpdateTool::cleanup()
{
    NoxAutoUpdateTool::destroyInstance();
}

bool TestNoxAutoUpdateTool::settled(NoxAutoUpdateTool* tool)
{
    QDeadlineTimer deadline(10000);
    while (tool->hasRequests() && !deadline.hasExpired())
        QTest::qWait(20);
    return !tool->hasRequests();
}

QStringList TestNoxAutoUpdateTool::pagesRequested()
{
    QStringList pages;
    for (const QJsonObject& entry : m_cloud.journal()) {
        if (entry.value("listener") == "web")
            pages << entry.value("path").toString();
    }
    return pages;
}

void TestNoxAutoUpdateTool::permissionSelectsChannel_data()
{
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("permission");
    QTest::addColumn<QString>("page");
    // The expected permission follows bit 3 (value 8) of the result: 24 is 16+8, so 1 and the test
    // page; 16 and 7 lack the 8, so 0 and the release page.
    QTest::newRow("0: release") << 0 << 0 << kReleasePage;
    QTest::newRow("1: release") << 1 << 0 << kReleasePage;
    QTest::newRow("7: release") << 7 << 0 << kReleasePage;
    QTest::newRow("8: test") << 8 << 1 << kTestPage;
    QTest::newRow("9: test") << 9 << 1 << kTestPage;
    QTest::newRow("24: bit 3 set") << 24 << 1 << kTestPage;
    QTest::newRow("16: bit 3 clear") << 16 << 0 << kReleasePage;
}

void TestNoxAutoUpdateTool::permissionSelectsChannel()
{
    QFETCH(int, result);
    QFETCH(int, permission);
    QFETCH(QString, page);
    // Only this user gets the value: the question must name the signed-in user.
    QCOMPARE(m_cloud.control("set-permission", {{"uid", kUserId}, {"result", result}}).value("code").toInt(), 0);
    // The test channel publishes something newer, so the user check below tells them apart.
    QCOMPARE(m_cloud.control("set-version", {{"channel", "test"}, {"versionCode", 97}}).value("code").toInt(), 0);

    NoxAutoUpdateTool* tool = NoxAutoUpdateTool::instance();
    // -1 means no usable permission answer yet.
    QCOMPARE(tool->permission(), -1);
    tool->checkUpdate();
    QJsonObject asked;
    QVERIFY(m_cloud.waitForJournal(NoxPeerProcess::pathIs(kPermissionPath), 5000, &asked));
    QCOMPARE(asked.value("method").toString(), QStringLiteral("POST"));
    QCOMPARE(asked.value("query").toObject().value("bt").toString(), QStringLiteral("noxdisk"));
    // The body must be exactly these two keys, with `uid` as a number.
    QCOMPARE(asked.value("json").toObject(), QJsonObject({{"cmd", "permission"}, {"uid", kUserId}}));

    QVERIFY(m_cloud.waitForJournal(NoxPeerProcess::pathIs(page)));
    QVERIFY(settled(tool));
    QCOMPARE(tool->permission(), permission);
    // Exactly one page for the one check: the channel's page and never both.
    QCOMPARE(pagesRequested(), QStringList{page});

    // The answer holds for the run: later checks read the page without asking again.
    QSignalSpy news(tool, &NoxAutoUpdateTool::newVersion);
    QSignalSpy noNews(tool, &NoxAutoUpdateTool::notNewVersion);
    tool->checkNow();
    QVERIFY(settled(tool));
    QCOMPARE(pagesRequested(), QStringList({page, page}));
    QCOMPARE(news.count() + noNews.count(), 1);
    // The release page stays at the client's own 96 while the test page says 97, so only the test
    // channel brings news.
    QCOMPARE(news.count(), permission == 1 ? 1 : 0);
    int permissionRequests = 0;
    for (const QJsonObject& entry : m_cloud.journal())
        permissionRequests += entry.value("path") == kPermissionPath ? 1 : 0;
    // The permission is asked only once across both checks.
    QCOMPARE(permissionRequests, 1);
}

void TestNoxAutoUpdateTool::unusablePermissionAnswerAsksAgain()
{
    QCOMPARE(m_cloud.control("set-permission", {{"result", 8}}).value("code").toInt(), 0);
    // A 502 with an unparsable body must leave the permission unknown.
    QCOMPARE(m_cloud.control("set-endpoint", {{"path", kPermissionPath}, {"mode", "garbage"}, {"status", 502}})
                 .value("code")
                 .toInt(),
             0);
    NoxAutoUpdateTool* tool = NoxAutoUpdateTool::instance();
    tool->checkUpdate();
    QVERIFY(m_cloud.waitForJournal(NoxPeerProcess::pathIs(kPermissionPath)));
    QVERIFY(settled(tool));
    // An error page says nothing about the channel: still unknown, no page read.
    QCOMPARE(tool->permission(), -1);
    // No page is read while the channel is unknown.
    QVERIFY(pagesRequested().isEmpty());

    // Back to normal answers, with the result 8 set above, so the next check asks again and reads
    // the test page.
    QCOMPARE(m_cloud.control("set-endpoint", {{"path", kPermissionPath}, {"mode", "normal"}}).value("code").toInt(), 0);
    tool->checkUpdate();
    QVERIFY(m_cloud.waitForJournal(NoxPeerProcess::pathIs(kTestPage)));
    QVERIFY(settled(tool));
    QCOMPARE(tool->permission(), 1);
}

void TestNoxAutoUpdateTool::newVersionOncePerRun()
{
    NoxAutoUpdateTool* tool = NoxAutoUpdateTool::instance();
    QSignalSpy news(tool, &NoxAutoUpdateTool::newVersion);
    QSignalSpy noNews(tool, &NoxAutoUpdateTool::notNewVersion);

    // 96 is this client's own version: nothing to say.
    tool->checkUpdate();
    QVERIFY(m_cloud.waitForJournal(NoxPeerProcess::pathIs(kReleasePage)));
    QVERIFY(settled(tool));
    QCOMPARE(tool->versionCode(), 96);
    QVERIFY(!tool->hasNewVersion());
    QCOMPARE(news.count(), 0);

    QCOMPARE(m_cloud.control("set-version", {{"channel", "release"}, {"versionCode", 97}, {"versionName", "V3.5.0"}})
                 .value("code")
                 .toInt(),
             0);
    // Three checks that each see 97; with the first check's page that makes the four pages counted
    // below.
    for (int tick = 0; tick < 3; ++tick) {
        tool->checkUpdate();
        QVERIFY(settled(tool));
    }
    QCOMPARE(pagesRequested().size(), 4);
    QCOMPARE(tool->versionCode(), 97);
    QCOMPARE(tool->versionName(), QStringLiteral("V3.5.0"));
    QVERIFY(tool->hasNewVersion());
    // `newVersion` fires once although three checks saw the newer code.
    QCOMPARE(news.count(), 1);
    QCOMPARE(noNews.count(), 0);

    // Once seen, the news stays for the run even if the page goes back.
    QCOMPARE(m_cloud.control("set-version", {{"channel", "release"}, {"versionCode", 96}}).value("code").toInt(), 0);
    tool->checkUpdate();
    QVERIFY(settled(tool));
    // The version code follows the page back down, but `hasNewVersion` stays true and no signal
    // repeats.
    QCOMPARE(tool->versionCode(), 96);
    QVERIFY(tool->hasNewVersion());
    QCOMPARE(news.count(), 1);
}

void TestNoxAutoUpdateTool::userCheck_data()
{
    QTest::addColumn<QString>("page");
    QTest::addColumn<int>("versionCode");
    QTest::addColumn<QString>("versionName");
    QTest::addColumn<bool>("news");
    // Pages are CRLF-separated `key=value` lines, and news means a code above 96. A code line with
    // two '=' or none is dropped, leaving 0 and no news.
    QTest::newRow("same version") << "VERSION_CODE=96\r\nversionName=V3.4.0\r\n" << 96 << "V3.4.0" << false;
    QTest::newRow("newer version") << "VERSION_CODE=97\r\nversionName=V3.5.0\r\n" << 97 << "V3.5.0" << true;
    QTest::newRow("older version") << "VERSION_CODE=95\r\nversionName=V3.3.0\r\n" << 95 << "V3.3.0" << false;
    QTest::newRow("two = in the code line are ignored")
        << "VERSION_CODE=97=98\r\nversionName=V3.5.0\r\n" << 0 << "V3.5.0" << false;
    QTest::newRow("line without =") << "VERSION_CODE 97\r\nversionName=V3.5.0\r\n" << 0 << "V3.5.0" << false;
    // A blank line and unknown keys are skipped, and key order does not matter.
    QTest::newRow("other keys and a blank line")
        << "\r\nchannel=release\r\nversionName=V4\r\nVERSION_CODE=120\r\n" << 120 << "V4" << true;
    // Lowercase keys are not recognized, so both values stay at their defaults, 0 and empty.
    QTest::newRow("keys are case-sensitive") << "version_code=120\r\nVersionName=x\r\n" << 0 << "" << false;
    // The last line is parsed even without a CRLF after it.
    QTest::newRow("last line without line end") << "versionName=V3.5.1\r\nVERSION_CODE=101" << 101 << "V3.5.1"
                                                << true;
}

void TestNoxAutoUpdateTool::userCheck()
{
    QFETCH(QString, page);
    QFETCH(int, versionCode);
    QFETCH(QString, versionName);
    QFETCH(bool, news);
    QCOMPARE(m_cloud.control("set-version", {{"channel", "release"}, {"raw", page}}).value("code").toInt(), 0);

    NoxAutoUpdateTool* tool = NoxAutoUpdateTool::instance();
    QSignalSpy newSpy(tool, &NoxAutoUpdateTool::newVersion);
    QSignalSpy notNewSpy(tool, &NoxAutoUpdateTool::notNewVersion);
    // A user check always ends with exactly one of the two signals when the page parses.
    tool->checkNow();
    QVERIFY(m_cloud.waitForJournal(NoxPeerProcess::pathIs(kReleasePage)));
    QVERIFY(settled(tool));
    QCOMPARE(tool->versionCode(), versionCode);
    QCOMPARE(tool->versionName(), versionName);
    QCOMPARE(tool->hasNewVersion(), news);
    QCOMPARE(newSpy.count(), news ? 1 : 0);
    QCOMPARE(notNewSpy.count(), news ? 0 : 1);
}

void TestNoxAutoUpdateTool::userCheckOfMissingPageSaysNothing()
{
    // A web server that has no such page answers 404 with HTML; that is no version page,
    // and telling the user "no new version" would be a guess.
    qputenv("NOXDISK_WEB_URL", (m_cloud.url("web") + "/gone").toUtf8());
    NoxAutoUpdateTool* tool = NoxAutoUpdateTool::instance();
    QSignalSpy newSpy(tool, &NoxAutoUpdateTool::newVersion);
    QSignalSpy notNewSpy(tool, &NoxAutoUpdateTool::notNewVersion);
    tool->checkNow();
    QVERIFY(m_cloud.waitForJournal(NoxPeerProcess::pathIs("/gone" + kReleasePage)));
    QVERIFY(settled(tool));
    QCOMPARE(newSpy.count(), 0);
    QCOMPARE(notNewSpy.count(), 0);
    QCOMPARE(tool->versionCode(), 0);
}

NOX_TEST_GUILESS_MAIN(TestNoxAutoUpdateTool)
#include "tst_noxautoupdatetool.moc"
