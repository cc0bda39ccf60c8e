// Listings of the size a real phone folder reaches, and answers past any usable size,
// through the device file client against the phone peer.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QtTest>

#include "NoxClientHelper.h"
#include "NoxPeerProcess.h"
#include "NoxPhoneHandshake.h"
#include "NoxRemoteFile.h"
#include "NoxTestHome.h"
#include "NoxUser.h"

namespace {

// A camera folder: 100,000 photos with names as long as phones give them.
constexpr int kFolderEntries = 100000;
// Category number the listing is asked under; initTestCase lays the folder out on the phone's
// storage as <storage>/<category><kFolder>, so both must agree.
constexpr int kCategory = 9;
const QString kFolder = QStringLiteral("/DCIM/Camera");

// Zero-pads the index to six digits, e.g. 42 gives IMG_20240101_000042_..., so name order matches
// index order and photoName(0) and photoName(kFolderEntries - 1) are the first and last names of a
// sorted listing.
QString photoName(int i)
{
    return QStringLiteral("IMG_20240101_%1_HDR_portrait_burst_sequence_original.jpg").arg(i, 6, 10, QLatin1Char('0'));
}

// Filled in by the callback from into(): code stays -999 and count -1 until an answer arrives, and
// count -1 afterwards means no list was handed over at all.
struct Listing
{
    int calls = 0;
    int code = -999;
    int count = -1;
    QString firstPath;
    QString lastPath;
};

// The callback takes ownership of the answer: it copies the first and last paths out, then deletes
// every file and the list itself, so nothing from the answer outlives the call.
NoxClientHelper::FileListCallback into(Listing* listing)
{
    return [listing](int, int code, QList<NoxRemoteFile*>* files) {
        ++listing->calls;
        listing->code = code;
        listing->count = files ? files->size() : -1;
        if (files && !files->isEmpty()) {
            listing->firstPath = files->first()->path();
            listing->lastPath = files->last()->path();
        }
        if (files)
            qDeleteAll(*files);
        delete files;
    };
}

} // namespace

class TestNoxLargeListings : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void folderOfAHundredThousandEntriesLists();
    void answersPastTheirCapFail_data();
    void answersPastTheirCapFail();

private:
    bool setEndpoint(const QString& path, QJsonObject setting);

    NoxPeerProcess m_phone{NoxPeerProcess::kPhone};
    QTemporaryDir m_dir;
    QString m_url;
};

void TestNoxLargeListings::initTestCase()
{
    QVERIFY(m_dir.isValid());
    const QString storage = m_dir.path() + QStringLiteral("/phone");
    const QString folder = storage + QLatin1Char('/') + QString::number(kCategory) + kFolder;
    QVERIFY(QDir().mkpath(folder));
    // Each photo is an empty file; the 100,000 are created once for the whole class, not per test.
    for (int i = 0; i < kFolderEntries; ++i) {
        QFile photo(folder + QLatin1Char('/') + photoName(i));
        QVERIFY(photo.open(QIODevice::WriteOnly));
    }
    // The phone peer serves from storage, and its URL is read only after a successful start.
    QVERIFY2(m_phone.start({QStringLiteral("--storage"), storage}), qPrintable(m_phone.errorString()));
    m_url = m_phone.url(QStringLiteral("http"));
}

void TestNoxLargeListings::cleanupTestCase()
{
    NoxClientHelper::destroyInstance();
    NoxUser::destroyInstance();
}

void TestNoxLargeListings::init()
{
    // Each test starts from a phone with default endpoints and a fresh handshake, so an endpoint
    // overridden by setEndpoint does not reach the next row.
    QVERIFY(m_phone.control(QStringLiteral("reset")).value(QStringLiteral("code")).toInt(-1) == 0);
    // The phone lists its files only to a PC that has shaken hands.
    QCOMPARE(NoxPhoneHandshake::connectLan(m_url), 0);
}

// setting is taken by value so the path can be added without touching the caller's object; true
// only when the phone answers code 0, and a reply without a code reads as -1.
bool TestNoxLargeListings::setEndpoint(const QString& path, QJsonObject setting)
{
    setting.insert(QStringLiteral("path"), path);
    return m_phone.control(QStringLiteral("set-endpoint"), setting).value(QStringLiteral("code")).toInt(-1) == 0;
}

void TestNoxLargeListings::folderOfAHundredThousandEntriesLists()
{
    Listing listing;
    NoxClientHelper::instance()->getDirectoryV2(1, m_url, kCategory, kFolder, QString(), into(&listing));
    // The long wait leaves time to parse the large answer; exactly one callback is expected.
    QTRY_COMPARE_WITH_TIMEOUT(listing.calls, 1, 30000);
    QCOMPARE(listing.code, 0);
    QCOMPARE(listing.count, kFolderEntries);
    QCOMPARE(listing.firstPath, kFolder + QLatin1Char('/') + photoName(0));
    QCOMPARE(listing.lastPath, kFolder + QLatin1Char('/') + photoName(kFolderEntries - 1));
}

// Each padding equals its cap, so once the other keys are added the body is a few bytes over it;
// the last row stays far below the general cap and must succeed.
void TestNoxLargeListings::answersPastTheirCapFail_data()
{
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<qint64>("padding");
    QTest::addColumn<int>("code");
    // A listing may be far larger than other answers, but not without end.
    QTest::newRow("listing past its cap") << "/file/v2/getDirectory" << NoxClientHelper::kMaxListingReplyBytes << -1;
    QTest::newRow("other answer past the general cap")
        << "/file/v2/newFolder" << NoxNetworkHelper::kMaxReplyBodyBytes << -1;
    QTest::newRow("other answer within the general cap") << "/file/v2/newFolder" << qint64(1024) << 0;
}

void TestNoxLargeListings::answersPastTheirCapFail()
{
    QFETCH(QString, endpoint);
    QFETCH(qint64, padding);
    QFETCH(int, code);
    const QJsonObject body{{"code", 0}, {"files", QJsonArray()}, {"pad", QString(int(padding), QLatin1Char('x'))}};
    QVERIFY(setEndpoint(endpoint, {{"mode", "json"}, {"body", body}}));
    Listing listing;
    int calls = 0;
    int result = -999;
    NoxClientHelper* client = NoxClientHelper::instance();
    // getDirectory rows go through the listing call, the others through newFolder, whose callback
    // carries only a code.
    if (endpoint.endsWith(QLatin1String("getDirectory"))) {
        client->getDirectoryV2(2, m_url, kCategory, QStringLiteral("/"), QString(), into(&listing));
        QTRY_COMPARE_WITH_TIMEOUT(listing.calls, 1, 30000);
        calls = listing.calls;
        result = listing.code;
        // A listing refused for its size still hands the callback an empty list rather than none.
        if (code == -1)
            QCOMPARE(listing.count, 0);
    } else {
        client->newFolderV2(3, m_url, kCategory, QStringLiteral("/new"), [&](int, int c) {
            ++calls;
            result = c;
        });
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 30000);
    }
    QCOMPARE(result, code);
}

NOX_TEST_GUILESS_MAIN(TestNoxLargeListings)
#include "tst_noxlargelistings.moc"
