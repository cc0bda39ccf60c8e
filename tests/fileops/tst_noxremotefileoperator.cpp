/*
 * Tests NoxRemoteFileOperator against a phone peer process reached directly by URL and against
 * SilentPhone, a loopback TCP server that records requests and never answers, so that transfers
 * sent there stay running. init resets the phone, repeats the LAN handshake, empties the phone's
 * storage folders and a per-test local folder, deletes the saved transfer list and installs a
 * route lookup that reads the m_route field on each call; tests change m_route.url or
 * m_route.found to steer later lookups. Several tests stand in for the client by calling
 * onTaskFinishedV2 with a time-out or no-permission code and then aborting that request. cleanup
 * destroys the operator and the client helper and flushes deferred deletions.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "NoxBaseFacility.h"
#include "NoxClientHelper.h"
#include "NoxFileChecksum.h"
#include "NoxFileCopyInfo.h"
#include "NoxFileDownloadInfo.h"
#include "NoxFileUploadInfo.h"
#include "NoxPeerProcess.h"
#include "NoxPhoneHandshake.h"
#include "NoxRemoteFile.h"
#include "NoxRemoteFileOperator.h"
#include "NoxRemoteFileTask.h"
#include "NoxRemoteFileTmpFileTaskV2.h"
#include "NoxRemoteFileUploadCheckSumTaskV2.h"
#include "NoxRemoteFileUploadTaskV2.h"
#include "NoxTestHome.h"
#include "NoxTransferListFile.h"

namespace {

// Phone id and owner passed to the phone peer's command line and used in every device record, so
// both device() and silentDevice() name the same phone.
const QString kPhoneId = QStringLiteral("OPPHONE0001");
constexpr int kOwner = 4242;
constexpr int kPhoneType = 2;
constexpr int kCategory = 1;
// Wire type values: kWireText marks plain files, kWireFolder entries that downloadFiles lists and
// fetches as a tree; tests also pass 200 for pictures whose thumbnails are asked for.
constexpr int kWireText = 500;
constexpr int kWireFolder = 100;

// A phone's file service that takes requests and never answers: transfers sent there stay
// running for as long as a test needs (short of the client's own time-out).
class SilentPhone : public QTcpServer
{
public:
    // Accepts every pending connection on each newConnection signal, appends whatever each socket
    // sends to one shared buffer, and deletes the socket once it disconnects; it never writes a
    // reply.
    SilentPhone()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { m_received += socket->readAll(); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // Counts request lines in all bytes received so far, e.g. five hanging downloads give
    // requests("/file/v2/getFile") == 5.
    int requests(const QByteArray& path) const { return m_received.count("POST " + path + " HTTP"); }
    // Called from init so that counts start from zero in each test.
    void clear() { m_received.clear(); }

private:
    QByteArray m_received;
};

} // namespace

// Registered so that QSignalSpy can store the heap list pointers carried by the copy signals and
// getFileListSuccessV2 and value<>() can read them back.
Q_DECLARE_METATYPE(QList<NoxFileCopyInfo*>*)
Q_DECLARE_METATYPE(QList<NoxRemoteFile*>*)

class TestNoxRemoteFileOperator : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void localPathFor_data();
    void localPathFor();
    void checksumVerdict_data();
    void checksumVerdict();
    void uploadFormAtTheBoundary();

    void queuedDownloadsStartFiveThenOne();
    void thumbnailsDoNotHoldTransfersUp();
    void thumbnailAskedTwiceMakesOneTask();
    void groupDownloadAsksBeforeOverwriting_data();
    void groupDownloadAsksBeforeOverwriting();
    void folderTreeWithEmptySubfolder();
    void timeoutsRetryThreeTimesThenFail();
    void pausingAWaitingTransfer();
    void hostileListingNamesRefused_data();
    void hostileListingNamesRefused();
    void hostileSelectedNameRefused();
    void transferListFollowsStateChanges();
    void uploadReachesThePhone();
    void tmpFileAlwaysAsksForTheWholeFile();
    void noPermissionEndsTheTransfer_data();
    void noPermissionEndsTheTransfer();
    void uploadTimeoutResumesThroughChecksum();
    void retryOfAPhoneNoLongerConnected();
    void failedListingLeavesTheGroup();
    void copyJobNamedByTheCopyTask();
    void folderOperationsReachThePages();
    void cachesAskAgainAfterATimeout();

private:
    // The phone peer keeps category 1 under "<storage>/1": "/g/a.txt" maps to m_storage +
    // "/1/g/a.txt".
    QString phoneFile(const QString& path) const { return m_storage + QStringLiteral("/1") + path; }
    void writePhoneFile(const QString& path, const QByteArray& content)
    {
        // The parent folder is made first so nested paths such as "/tree/sub/b.txt" can be
        // written.
        QDir().mkpath(QFileInfo(phoneFile(path)).path());
        QFile f(phoneFile(path));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    // An unreadable or missing file gives an empty array, so a file that never arrived compares
    // unequal to any non-empty expected content.
    static QByteArray readAll(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    NoxBaseFacility device() const
    {
        // Points at the phone peer's "http" port on loopback; setIsLocal(true) marks it local,
        // unlike the relay tests' device.
        NoxBaseFacility d(QStringLiteral("owner"), kOwner, kPhoneType, kPhoneId, QStringLiteral("127.0.0.1"),
                          m_phone.port(QStringLiteral("http")));
        d.setIsLocal(true);
        return d;
    }
    // The same phone, reached where nothing answers.
    NoxBaseFacility silentDevice() const
    {
        // Same owner, type and id as device(), but the port is SilentPhone's, so any request sent
        // through this record hangs.
        NoxBaseFacility d(QStringLiteral("owner"), kOwner, kPhoneType, kPhoneId, QStringLiteral("127.0.0.1"),
                          m_silent.serverPort());
        d.setIsLocal(true);
        return d;
    }
    // Remote files of the phone's category 1; the caller owns them.
    static QList<NoxRemoteFile*> remoteFiles(const QStringList& paths, int wireType = kWireText)
    {
        // Every file gets size 5 and time 0; the size does not have to match the phone's real file
        // for these tests.
        QList<NoxRemoteFile*> files;
        for (const QString& path : paths)
            files << new NoxRemoteFile(QString(), path, wireType, 5, 0);
        return files;
    }
    // Downloads the phone files into the local folder and frees the file objects.
    int download(const QStringList& paths, int wireType = kWireText, bool silent = false)
    {
        // Returns the group id from downloadFiles and frees the file objects as soon as the call
        // returns, as callers elsewhere must.
        QList<NoxRemoteFile*> files = remoteFiles(paths, wireType);
        const int group = m_op->downloadFiles(silent ? silentDevice() : device(), files, kCategory, m_local);
        qDeleteAll(files);
        return group;
    }
    int runningDownloads()
    {
        // Counts only records whose task still exists and is Running; paused, failed or waiting
        // records add nothing.
        int running = 0;
        for (NoxFileDownloadInfo* record : m_op->downloadList()) {
            NoxRemoteFileTask* task = m_op->findTask(record->taskId());
            running += task && task->state() == NoxRemoteFileTask::Running ? 1 : 0;
        }
        return running;
    }
    int getFileRequests() const { return m_silent.requests("/file/v2/getFile"); }
    // Six downloads that will hang once started.
    void downloadSixHeld(const QString& folder)
    {
        // Builds folder + "/f0.txt" through folder + "/f5.txt" and sends them all to SilentPhone,
        // where every started one stays running.
        QStringList paths;
        for (int i = 0; i < 6; ++i)
            paths << folder + QStringLiteral("/f%1.txt").arg(i);
        download(paths, kWireText, true);
    }

    // m_phone and m_silent live for the whole class; m_op is set in each init and set back to null
    // in cleanup.
    NoxPeerProcess m_phone{NoxPeerProcess::kPhone};
    SilentPhone m_silent;
    QTemporaryDir m_dir;
    QString m_storage;
    QString m_local;
    NoxRemoteFileOperator* m_op = nullptr;
    // Read by the route lookup on each call, so a test that changes url or found after queueing
    // affects the next retry or restart.
    NoxRemoteFileOperator::Route m_route;
};

// QTemporaryDir removes the phone storage and the local folders when the test object is destroyed.
void TestNoxRemoteFileOperator::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_storage = m_dir.path() + QStringLiteral("/phone");
    QVERIFY2(m_phone.start({QStringLiteral("--storage"), m_storage, QStringLiteral("--device-id"), kPhoneId,
                            QStringLiteral("--owner-id"), QString::number(kOwner)}),
             qPrintable(m_phone.errorString()));
    // Listening on any free loopback port; silentDevice() reads it back with serverPort().
    QVERIFY(m_silent.listen(QHostAddress::LocalHost));
}

void TestNoxRemoteFileOperator::init()
{
    // The reset comes first so that the handshake below is made on fresh phone state with no
    // endpoint overrides left over.
    QCOMPARE(m_phone.control(QStringLiteral("reset")).value("code").toInt(-1), 0);
    // The phone serves files only to a PC that has shaken hands.
    QCOMPARE(NoxPhoneHandshake::connectLan(device().url()), 0);
    // Clearing the journal after the handshake keeps its requests out of the waitForJournal
    // checks.
    QVERIFY(m_phone.clearJournal());
    m_silent.clear();
    // Both of the phone's storage folders used here, "1" and "9", are emptied and made again.
    for (const QString& folder : {QStringLiteral("1"), QStringLiteral("9")}) {
        QDir dir(m_storage + QLatin1Char('/') + folder);
        QVERIFY(dir.removeRecursively());
        QVERIFY(QDir().mkpath(dir.path()));
    }
    // A folder per test function keeps each test's downloads apart.
    m_local = m_dir.path() + QStringLiteral("/local/") + QString::fromLatin1(QTest::currentTestFunction());
    QVERIFY(QDir(m_local).removeRecursively());
    QVERIFY(QDir().mkpath(m_local));
    // Without this the new operator could read back transfer records saved by the previous test.
    QFile::remove(NoxTransferListFile::defaultPath());
    // Rebuilt each test because some tests change url or found and the change must not carry over.
    m_route =
        NoxRemoteFileOperator::Route{true, true, device().url(), QStringLiteral("owner"), QStringLiteral("phone")};
    m_op = NoxRemoteFileOperator::instance();
    m_op->setRouteLookup([this](int, const QString&) { return m_route; });
}

void TestNoxRemoteFileOperator::cleanup()
{
    // Destroying the operator first, then the client helper, then flushing DeferredDelete leaves
    // no tasks or sockets behind for the next init.
    NoxRemoteFileOperator::destroyInstance();
    m_op = nullptr;
    // Requests still held end with the client.
    NoxClientHelper::destroyInstance();
    // Deferred deletions of finished tasks.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Nothing to undo: the temporary folder and both servers go away with the test object.
void TestNoxRemoteFileOperator::cleanupTestCase() {}

// ---- Local paths from phone names ---------------------------------------------------------

void TestNoxRemoteFileOperator::localPathFor_data()
{
    // Each row maps a phone path below "/tree" to a local path below "/home/u/dl/tree".
    QTest::addColumn<QString>("remote");
    QTest::addColumn<QString>("expected"); // below /home/u/dl, empty when refused

    QTest::newRow("file") << "/tree/a.txt"
                          << "/home/u/dl/tree/a.txt";
    QTest::newRow("nested") << "/tree/x/y.txt"
                            << "/home/u/dl/tree/x/y.txt";
    // ".." parts are refused wherever they stand, even where the path would resolve back inside
    // the folder.
    QTest::newRow("parent") << "/tree/../../etc/passwd" << QString();
    QTest::newRow("parent at end") << "/tree/x/.." << QString();
    QTest::newRow("dot") << "/tree/./a.txt" << QString();
    QTest::newRow("empty part") << "/tree//a.txt" << QString();
    QTest::newRow("other folder") << "/etc/passwd" << QString();
    // "/treehouse" starts with the same characters as "/tree" but is not below it, so it is
    // refused.
    QTest::newRow("prefix only") << "/treehouse/a.txt" << QString();
    QTest::newRow("backslash") << "/tree/..\\..\\a.txt" << QString();
    QTest::newRow("drive") << "/tree/C:/a.txt" << QString();
    QTest::newRow("nul") << QStringLiteral("/tree/a") + QChar(0) + QStringLiteral(".txt") << QString();
    // The folder itself has no part below the root, so it maps to nothing.
    QTest::newRow("folder itself") << "/tree" << QString();
}

void TestNoxRemoteFileOperator::localPathFor()
{
    QFETCH(QString, remote);
    QFETCH(QString, expected);
    // A row is kept when the remote path lies below the remote root, e.g. "/tree/x/y.txt" keeps
    // "x/y.txt" and gives "/home/u/dl/tree/x/y.txt"; the second check repeats each row with a
    // trailing slash on both roots and compares only whether the result is empty.
    const QString got =
        NoxRemoteFileOperator::localPathFor(remote, QStringLiteral("/tree"), QStringLiteral("/home/u/dl/tree"));
    QCOMPARE(got, expected);
    QCOMPARE(NoxRemoteFileOperator::localPathFor(remote, QStringLiteral("/tree/"), QStringLiteral("/home/u/dl/tree/"))
                 .isEmpty(),
             expected.isEmpty());
}

// ---- Checksum verdict and upload form -----------------------------------------------------

void TestNoxRemoteFileOperator::checksumVerdict_data()
{
    // code is the phone's answer code, sameChecksum says whether the phone's checksum matches the
    // local file's, and haveRead is the byte count the phone says it holds.
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("sameChecksum");
    QTest::addColumn<qint64>("haveRead");
    QTest::addColumn<bool>("matched");
    QTest::addColumn<qint64>("offset");

    // Only a zero code with a matching checksum keeps the phone's offset; every other row gives
    // offset 0 and an unmatched verdict.
    QTest::newRow("same part") << 0 << true << qint64(3) << true << qint64(3);
    QTest::newRow("other part") << 0 << false << qint64(3) << false << qint64(0);
    // haveRead -1 stands for no staged part, and the checksum passed then is empty.
    QTest::newRow("no part") << 0 << false << qint64(-1) << false << qint64(0);
    // A non-zero phone code gives no match, even when the checksum agrees.
    QTest::newRow("phone failed") << 1 << true << qint64(3) << false << qint64(0);
}

void TestNoxRemoteFileOperator::checksumVerdict()
{
    QFETCH(int, code);
    QFETCH(bool, sameChecksum);
    QFETCH(qint64, haveRead);
    QFETCH(bool, matched);
    QFETCH(qint64, offset);

    const QString path = m_local + QStringLiteral("/up.txt");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("upload me");
    f.close();
    // The task is built over a 9-byte local file; judge() is called on it directly, so no request
    // is made.
    NoxRemoteFileUploadCheckSumTaskV2 task(1, kPhoneId, QString(), path, kCategory, QStringLiteral("/"),
                                           QStringLiteral("FID"));
    // fileChecksum's second argument and judge()'s second argument are both 1 here, and "0123" is
    // a checksum that does not match the file.
    const QString checksum = sameChecksum ? fileChecksum(path, 1) : QStringLiteral("0123");
    task.judge(code, 1, haveRead < 0 ? QString() : checksum, haveRead);
    QCOMPARE(task.matched(), matched);
    QCOMPARE(task.haveRead(), offset);
}

void TestNoxRemoteFileOperator::uploadFormAtTheBoundary()
{
    // 10485760 is 10 MiB: a file of exactly that size still uses the buffered form, and one byte
    // more switches to streaming.
    QCOMPARE(NoxRemoteFileUploadTaskV2::formFor(10485760), NoxClientHelper::UploadForm::Buffered);
    QCOMPARE(NoxRemoteFileUploadTaskV2::formFor(10485761), NoxClientHelper::UploadForm::Streaming);
}

// ---- Scheduling --------------------------------------------------------------------------

void TestNoxRemoteFileOperator::queuedDownloadsStartFiveThenOne()
{
    // All six start signals fire inside downloadFiles, but no task runs until the operator's tick
    // schedules them.
    QSignalSpy started(m_op, &NoxRemoteFileOperator::fileDownloadStartV2);
    downloadSixHeld(QStringLiteral("/q"));
    QCOMPARE(started.count(), 6);
    QCOMPARE(runningDownloads(), 0); // nothing before the tick

    // At most five transfers run at once; the first five go to SilentPhone and stay running there.
    QTRY_COMPARE(runningDownloads(), 5);
    QCOMPARE(m_op->runningTransfers(), 5);
    QTRY_COMPARE(getFileRequests(), 5);
    // The sixth, last queued, is the one waiting.
    NoxFileDownloadInfo* sixth = m_op->downloadList().last();
    // The sixth, last in the list, stays Waiting while five run.
    QCOMPARE(m_op->findTask(sixth->taskId())->state(), int(NoxRemoteFileTask::Waiting));

    // One of the five ends: the sixth takes its slot.
    m_op->cancelDownload(m_op->downloadList().first()->taskId());
    // Cancelling one of the running five frees a slot; the waiting sixth runs next, so five are
    // still running and SilentPhone has seen six getFile requests.
    QTRY_COMPARE(m_op->findTask(sixth->taskId())->state(), int(NoxRemoteFileTask::Running));
    QCOMPARE(m_op->runningTransfers(), 5);
    QTRY_COMPARE(getFileRequests(), 6);
}

void TestNoxRemoteFileOperator::thumbnailsDoNotHoldTransfersUp()
{
    // The picture files on the phone are never fetched, since the thumbnails below go to
    // SilentPhone, so their content does not matter.
    for (int i = 0; i < 6; ++i)
        writePhoneFile(QStringLiteral("/pics/p%1.png").arg(i), "not really a png");
    writePhoneFile(QStringLiteral("/doc.txt"), "document");
    const QList<NoxRemoteFile*> pictures = remoteFiles(
        {"/pics/p0.png", "/pics/p1.png", "/pics/p2.png", "/pics/p3.png", "/pics/p4.png", "/pics/p5.png"}, 200);
    for (NoxRemoteFile* picture : pictures)
        QVERIFY(m_op->thumbnailPath(*picture, kCategory, silentDevice()).isEmpty());
    qDeleteAll(pictures);
    // Thumbnails run at most five at a time; the sixth task exists but waits.
    QTRY_COMPARE(m_op->runningSmallTasks(), 5);
    QCOMPARE(m_op->taskCount(), 6);
    QTRY_COMPARE(m_silent.requests("/file/v2/getThumbnail"), 5);

    QSignalSpy done(m_op, &NoxRemoteFileOperator::fileDownloadSuccessV2);
    // The document goes to the real phone and must finish while the five thumbnail slots stay
    // full, so thumbnails and transfers are limited apart.
    download({QStringLiteral("/doc.txt")});
    QVERIFY(done.wait(8000));
    QCOMPARE(readAll(m_local + QStringLiteral("/doc.txt")), QByteArray("document"));
    // The sixth thumbnail still waits for a slot.
    QCOMPARE(m_op->runningSmallTasks(), 5);
    // The wait for the download left the sixth thumbnail still waiting, with six tasks in all.
    QCOMPARE(m_op->taskCount(), 6);
}

void TestNoxRemoteFileOperator::thumbnailAskedTwiceMakesOneTask()
{
    // A real 32 by 24 PNG, so that a successful fetch below gives a file the test can compare
    // paths for.
    QImage image(32, 24, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QVERIFY(QDir().mkpath(m_storage + QStringLiteral("/1")));
    QVERIFY(image.save(phoneFile(QStringLiteral("/pic.png")), "PNG"));
    NoxRemoteFile picture(QString(), QStringLiteral("/pic.png"), 200, 16, 0);

    // Refused first: asked again after the failure, a new task goes out.
    QVERIFY(m_phone
                .control(QStringLiteral("set-endpoint"),
                         {{"path", "/file/v2/getThumbnail"}, {"mode", "garbage"}, {"status", 500}})
                .value("code")
                .toInt(-1) == 0);
    // The phone is set to answer getThumbnail with garbage and status 500; asked twice while the
    // first fetch is pending, the operator keeps one task, and that task is removed once it fails.
    QVERIFY(m_op->thumbnailPath(picture, kCategory, device()).isEmpty());
    QVERIFY(m_op->thumbnailPath(picture, kCategory, device()).isEmpty());
    QCOMPARE(m_op->taskCount(), 1);
    QTRY_COMPARE(m_op->taskCount(), 0);
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/file/v2/getThumbnail"))));

    // Reset drops the garbage endpoint, and the handshake is repeated because reset leaves the
    // phone without the earlier one.
    QCOMPARE(m_phone.control(QStringLiteral("reset")).value("code").toInt(-1), 0);
    // The phone serves files only to a PC that has shaken hands.
    QCOMPARE(NoxPhoneHandshake::connectLan(device().url()), 0);
    // Asked twice again, with the phone now answering, there is still only one task and a single
    // finished signal.
    QSignalSpy finished(m_op, &NoxRemoteFileOperator::thumbnailDownloadFinishedV2);
    QVERIFY(m_op->thumbnailPath(picture, kCategory, device()).isEmpty());
    QCOMPARE(m_op->taskCount(), 1);
    QVERIFY(m_op->thumbnailPath(picture, kCategory, device()).isEmpty());
    QCOMPARE(m_op->taskCount(), 1);
    QVERIFY(finished.wait(8000));
    QCOMPARE(finished.count(), 1);
    const QString cached = finished.first().first().toString();
    // The cached path lies under thumbnailFolder(), and asking after the fetch returns it with no
    // new task.
    QVERIFY(cached.startsWith(NoxRemoteFileOperator::thumbnailFolder()));
    QCOMPARE(m_op->thumbnailPath(picture, kCategory, device()), cached);
    QCOMPARE(m_op->taskCount(), 0);
}

// ---- Group downloads ---------------------------------------------------------------------

void TestNoxRemoteFileOperator::groupDownloadAsksBeforeOverwriting_data()
{
    // mode is the answer given to the group's overwrite question; only 0 fetches the clashing
    // files again.
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("overwritten");

    QTest::newRow("download again") << 0 << true;
    QTest::newRow("keep") << 1 << false;
    QTest::newRow("other mode keeps") << 2 << false;
}

void TestNoxRemoteFileOperator::groupDownloadAsksBeforeOverwriting()
{
    QFETCH(int, mode);
    QFETCH(bool, overwritten);

    // a.txt exists locally, b.txt exists only as a partial file, and c.txt is absent, so two of
    // the three files clash.
    writePhoneFile(QStringLiteral("/g/a.txt"), "phone a");
    writePhoneFile(QStringLiteral("/g/b.txt"), "phone b");
    writePhoneFile(QStringLiteral("/g/c.txt"), "phone c");
    QFile a(m_local + QStringLiteral("/a.txt"));
    QVERIFY(a.open(QIODevice::WriteOnly));
    a.write("local a");
    a.close();
    // A partial download counts as there too.
    QFile b(m_local + QStringLiteral("/b.txt") + QLatin1String(NoxFileDownloadInfo::kPartialSuffix));
    // An empty partial file is enough to make b.txt count as a clash.
    QVERIFY(b.open(QIODevice::WriteOnly));
    b.close();

    QSignalSpy query(m_op, &NoxRemoteFileOperator::fileGroupDownloadQuery);
    QSignalSpy started(m_op, &NoxRemoteFileOperator::fileDownloadStartV2);
    const int group = download({"/g/a.txt", "/g/b.txt", "/g/c.txt"});
    // The question comes once, inside downloadFiles, and carries the group id, the clash count 2
    // and the phone id; no file starts until it is answered.
    QCOMPARE(query.count(), 1);
    QCOMPARE(query.first().at(0).toInt(), group);
    QCOMPARE(query.first().at(1).toInt(), 2);
    QCOMPARE(query.first().at(2).toString(), kPhoneId);
    QCOMPARE(started.count(), 0);

    QSignalSpy done(m_op, &NoxRemoteFileOperator::allDownloadsSuccessV2);
    // Answering ends the group task at once; with mode 0 all three files start, otherwise only
    // c.txt does.
    m_op->answerGroupDownload(group, mode);
    QCOMPARE(m_op->findTask(group), nullptr);
    QCOMPARE(started.count(), overwritten ? 3 : 1);
    QVERIFY(done.wait(8000));
    QCOMPARE(done.last().first().toInt(), 0);
    QCOMPARE(readAll(m_local + QStringLiteral("/c.txt")), QByteArray("phone c"));
    QCOMPARE(readAll(m_local + QStringLiteral("/a.txt")), overwritten ? QByteArray("phone a") : QByteArray("local a"));
    // With a keeping answer b.txt is never fetched, so only its partial file is left and b.txt
    // itself does not exist.
    QCOMPARE(QFileInfo::exists(m_local + QStringLiteral("/b.txt")), overwritten);
}

void TestNoxRemoteFileOperator::folderTreeWithEmptySubfolder()
{
    // Two files and one empty folder: the tree must come down with the empty folder made, though
    // no transfer starts for it.
    writePhoneFile(QStringLiteral("/tree/a.txt"), "a");
    writePhoneFile(QStringLiteral("/tree/sub/b.txt"), "bb");
    QVERIFY(QDir().mkpath(phoneFile(QStringLiteral("/tree/empty"))));

    QSignalSpy started(m_op, &NoxRemoteFileOperator::fileDownloadStartV2);
    QSignalSpy done(m_op, &NoxRemoteFileOperator::allDownloadsSuccessV2);
    download({QStringLiteral("/tree")}, kWireFolder);
    QVERIFY(done.wait(8000));
    // Two start signals, one per file; the empty folder adds no transfer and no finished record.
    QCOMPARE(started.count(), 2);
    QCOMPARE(readAll(m_local + QStringLiteral("/tree/a.txt")), QByteArray("a"));
    QCOMPARE(readAll(m_local + QStringLiteral("/tree/sub/b.txt")), QByteArray("bb"));
    QVERIFY(QFileInfo(m_local + QStringLiteral("/tree/empty")).isDir());
    QCOMPARE(m_op->finishedList().size(), 2);
    QCOMPARE(m_op->taskCount(), 0);
}

// ---- Time-outs, retry, pause -------------------------------------------------------------

void TestNoxRemoteFileOperator::timeoutsRetryThreeTimesThenFail()
{
    // Retries look the route up again, so pointing the route at SilentPhone keeps every
    // replacement task hanging too.
    m_route.url = silentDevice().url();
    QSignalSpy failed(m_op, &NoxRemoteFileOperator::fileDownloadErrorV2);
    QSignalSpy counts(m_op, &NoxRemoteFileOperator::convertCountChanged);
    download({QStringLiteral("/slow.txt")}, kWireText, true);
    NoxFileDownloadInfo* record = m_op->downloadList().first();
    QTRY_COMPARE(runningDownloads(), 1);

    // The client's report of a time-out, four times: three retries, then failed.
    for (int round = 0; round < 2; ++round) {
        // Each reported time-out replaces the task with a new id and takes one from the budget:
        // after time-outs 1, 2 and 3 the budget reads 2, 1 and 0, and the fourth fails the record.
        for (int timeout = 1; timeout <= 4; ++timeout) {
            const int before = record->taskId();
            // The next time-out is reported only after the replacement task is running, as the
            // client would report it.
            QTRY_VERIFY(m_op->findTask(before) && m_op->findTask(before)->state() == NoxRemoteFileTask::Running);
            m_op->onTaskFinishedV2(before, NoxRemoteFileOperator::kCodeTimeout, nullptr, nullptr);
            // As after a real time-out, the request is gone; its answer now finds no task.
            NoxClientHelper::instance()->abortRequest(before);
            if (timeout < 4) {
                QVERIFY(record->taskId() != before);
                QCOMPARE(record->retryBudget(), 3 - timeout);
                QCOMPARE(failed.count(), round);
            }
        }
        // After a failure the record has no task and counts as neither waiting nor running, and
        // the last convertCountChanged value is 0.
        QCOMPARE(failed.count(), round + 1);
        QCOMPARE(record->state(), int(NoxFileConvertInfo::Failed));
        QCOMPARE(m_op->findTask(record->taskId()), nullptr);
        QCOMPARE(m_op->downloadCount(), 0);
        QCOMPARE(m_op->runningTransfers(), 0);
        QCOMPARE(counts.last().first().toInt(), 0);
        if (round == 0) {
            // The user's retry grants three more.
            m_op->retryDownload(record->taskId());
            QCOMPARE(record->state(), int(NoxFileConvertInfo::Waiting));
            QCOMPARE(record->retryBudget(), 3);
            QCOMPARE(m_op->downloadCount(), 1);
        }
    }
}

void TestNoxRemoteFileOperator::pausingAWaitingTransfer()
{
    // Five run on SilentPhone and the sixth waits, so it is a waiting transfer, not a running one,
    // that is paused here.
    downloadSixHeld(QStringLiteral("/p"));
    QTRY_COMPARE(runningDownloads(), 5);
    QTRY_COMPARE(getFileRequests(), 5);
    NoxFileDownloadInfo* waiting = m_op->downloadList().last();
    const int id = waiting->taskId();
    QSignalSpy paused(m_op, &NoxRemoteFileOperator::fileDownloadPause);
    // Pausing sends fileDownloadPause with the task id, removes the task at once and leaves five
    // counted.
    m_op->pauseDownload(id);
    QCOMPARE(paused.count(), 1);
    QCOMPARE(paused.first().first().toInt(), id);
    QCOMPARE(waiting->state(), int(NoxFileConvertInfo::Paused));
    QCOMPARE(m_op->findTask(id), nullptr);
    QCOMPARE(m_op->runningTransfers(), 5);
    QCOMPARE(m_op->downloadCount(), 5);

    // A slot that frees goes to nobody: the paused transfer stays paused.
    m_op->cancelDownload(m_op->downloadList().first()->taskId());
    // The cancelled running transfer frees a slot; two ticks later nothing has taken it, and
    // SilentPhone still has only five getFile requests.
    QCOMPARE(m_op->runningTransfers(), 4);
    QTest::qWait(2 * NoxRemoteFileOperator::kTickMs); // let two ticks pass; nothing may start
    QCOMPARE(m_op->runningTransfers(), 4);
    QCOMPARE(waiting->state(), int(NoxFileConvertInfo::Paused));
    QCOMPARE(getFileRequests(), 5);
}

// ---- Hostile phone names -----------------------------------------------------------------

void TestNoxRemoteFileOperator::hostileListingNamesRefused_data()
{
    // Each row is a path the phone lists inside the chosen folder "/h" that does not map to a
    // local path below it.
    QTest::addColumn<QString>("hostile");

    QTest::newRow("parent") << "/h/../../escape.txt";
    QTest::newRow("outside") << "/escape.txt";
    QTest::newRow("backslash") << "/h/..\\..\\escape.txt";
    QTest::newRow("drive") << "/h/C:escape.txt";
    QTest::newRow("dot") << "/h/./escape.txt";
    QTest::newRow("empty name") << "/h//escape.txt";
    QTest::newRow("nul") << QStringLiteral("/h/escape") + QChar(0) + QStringLiteral(".txt");
}

void TestNoxRemoteFileOperator::hostileListingNamesRefused()
{
    QFETCH(QString, hostile);
    writePhoneFile(QStringLiteral("/h/ok.txt"), "fine");
    // A real file at the phone's root, so that any request following the hostile name would have
    // something to fetch.
    writePhoneFile(QStringLiteral("/escape.txt"), "must not land outside");
    // The phone lists a hostile entry beside a good one.
    const QJsonArray files{
        QJsonObject{{"path", hostile}, {"type", kWireText}, {"size", 21}, {"lastTime", 0}},
        QJsonObject{{"path", "/h/ok.txt"}, {"type", kWireText}, {"size", 4}, {"lastTime", 0}},
    };
    // The listing endpoint is overridden to return the hostile entry and ok.txt; the sizes 21 and
    // 4 are the byte counts of their contents, making 25 in all.
    const QJsonObject body{{"code", 0}, {"data", QJsonArray{QJsonObject{{"files", files}, {"size", 25}}}}};
    QCOMPARE(m_phone
                 .control(QStringLiteral("set-endpoint"),
                          {{"path", "/file/v2/getMultiSubPaths"}, {"mode", "json"}, {"body", body}})
                 .value("code")
                 .toInt(-1),
             0);

    QSignalSpy failed(m_op, &NoxRemoteFileOperator::fileDownloadErrorV2);
    QSignalSpy done(m_op, &NoxRemoteFileOperator::allDownloadsSuccessV2);
    download({QStringLiteral("/h")}, kWireFolder);
    QVERIFY(done.wait(8000));
    // The hostile entry is reported once by its phone path, while ok.txt still finishes as the
    // only finished record.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().toString(), hostile);
    QCOMPARE(readAll(m_local + QStringLiteral("/h/ok.txt")), QByteArray("fine"));
    // The loop below walks every parent of m_local up to the temporary folder's root and checks
    // that escape.txt appears in none of them.
    QCOMPARE(m_op->finishedList().size(), 1);
    // Nothing beside or above the chosen folder.
    for (QString above = QFileInfo(m_local).path(); above.startsWith(m_dir.path()); above = QFileInfo(above).path())
        QVERIFY2(!QFileInfo::exists(above + QStringLiteral("/escape.txt")), qPrintable(above));
    QVERIFY(!QFileInfo::exists(m_local + QStringLiteral("/escape.txt")));
    QCOMPARE(QDir(m_local + QStringLiteral("/h")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("ok.txt")});
}

void TestNoxRemoteFileOperator::hostileSelectedNameRefused()
{
    writePhoneFile(QStringLiteral("/ok.txt"), "fine");
    // A listing that named a folder ".." and a file "..": chosen with a good file.
    QList<NoxRemoteFile*> files = remoteFiles({QStringLiteral("/ok.txt")});
    // "/.." as a folder and "/x/.." as a file stand beside a good file in the same selection.
    files << new NoxRemoteFile(QString(), QStringLiteral("/.."), kWireFolder, 0, 0);
    files << new NoxRemoteFile(QString(), QStringLiteral("/x/.."), kWireText, 5, 0);
    QSignalSpy failed(m_op, &NoxRemoteFileOperator::fileDownloadErrorV2);
    QSignalSpy done(m_op, &NoxRemoteFileOperator::allDownloadsSuccessV2);
    m_op->downloadFiles(device(), files, kCategory, m_local);
    qDeleteAll(files);
    // Both refusals are counted before any waiting, so they are raised inside downloadFiles
    // itself.
    QCOMPARE(failed.count(), 2);
    QVERIFY(done.wait(8000));
    QCOMPARE(readAll(m_local + QStringLiteral("/ok.txt")), QByteArray("fine"));
    // Passing 0 as the time-out checks the journal as it stands: the ".." folder must never have
    // been sent for listing.
    QVERIFY(!m_phone.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/file/v2/getMultiSubPaths")), 0));
}

// ---- Transfer list -----------------------------------------------------------------------

void TestNoxRemoteFileOperator::transferListFollowsStateChanges()
{
    // Four bytes already on disk from an earlier attempt.
    QFile partial(m_local + QStringLiteral("/kept.txt") + QLatin1String(NoxFileDownloadInfo::kPartialSuffix));
    // The partial file holds 4 bytes, "0123".
    QVERIFY(partial.open(QIODevice::WriteOnly));
    partial.write("0123");
    partial.close();
    // The partial file makes the group ask first.
    m_op->answerGroupDownload(download({QStringLiteral("/kept.txt")}, kWireText, true),
                              NoxRemoteFileOperator::kGroupModeOverwrite);
    const QString path = m_op->transferListPath();
    // The transfer list holds one JSON object per line; this returns the "state" of each non-empty
    // line, -1 where it is missing.
    const auto savedStates = [&path] {
        QList<int> states;
        for (const QByteArray& line : readAll(path).split('\n')) {
            if (!line.isEmpty())
                states << QJsonDocument::fromJson(line).object().value("state").toInt(-1);
        }
        return states;
    };
    // Written soon after queueing, without the operator going away: a waiting transfer is
    // saved as paused, so a killed program finds it paused.
    QTRY_COMPARE(savedStates(), QList<int>{NoxFileConvertInfo::Paused});
    // The saved record's haveRead is 4, the partial file's size.
    QCOMPARE(QJsonDocument::fromJson(readAll(path).split('\n').first()).object().value("haveRead").toInt(), 4);

    // Cancelling removes the record's line, leaving a list with no records.
    m_op->cancelDownload(m_op->downloadList().first()->taskId());
    QTRY_COMPARE(savedStates(), QList<int>());

    // What a later start reads back.
    download({QStringLiteral("/kept.txt")}, kWireText, true);
    // The new download reaches the list on disk before the operator is destroyed.
    QTRY_COMPARE(savedStates().size(), 1);
    // Recreating the operator reads the list back: one record, Paused, with no task running for
    // it.
    NoxRemoteFileOperator::destroyInstance();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    m_op = NoxRemoteFileOperator::instance();
    QCOMPARE(m_op->downloadList().size(), 1);
    QCOMPARE(m_op->downloadList().first()->state(), int(NoxFileConvertInfo::Paused));
    QCOMPARE(m_op->taskCount(), 0);
}

// ---- Uploads and temporary files ---------------------------------------------------------

void TestNoxRemoteFileOperator::uploadReachesThePhone()
{
    // A folder with a file at the top and another in a subfolder, uploaded into "/dst/" on the
    // phone.
    const QString folder = m_local + QStringLiteral("/up");
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/inner")));
    QFile a(folder + QStringLiteral("/a.txt"));
    QVERIFY(a.open(QIODevice::WriteOnly));
    a.write("alpha");
    a.close();
    QFile b(folder + QStringLiteral("/inner/b.txt"));
    QVERIFY(b.open(QIODevice::WriteOnly));
    b.write("beta");
    b.close();
    QVERIFY(QDir().mkpath(phoneFile(QStringLiteral("/dst"))));

    QSignalSpy uploaded(m_op, &NoxRemoteFileOperator::fileUploadSuccessV2);
    QSignalSpy folders(m_op, &NoxRemoteFileOperator::makeDiretoryFinishedV2);
    // uploadDirectory adds both file records at once; the folder keeps its own name below the
    // target, giving "/dst/up/a.txt" and "/dst/up/inner/b.txt".
    m_op->uploadDirectory(folder, kCategory, QStringLiteral("/dst/"), device());
    QCOMPARE(m_op->uploadList().size(), 2);
    // The two folder-made signals and two uploads must all arrive, after which no small task or
    // transfer is left running.
    QTRY_COMPARE_WITH_TIMEOUT(uploaded.count(), 2, 10000);
    QTRY_COMPARE(folders.count(), 2);
    QCOMPARE(m_op->runningSmallTasks(), 0);
    QCOMPARE(m_op->runningTransfers(), 0);
    QCOMPARE(readAll(phoneFile(QStringLiteral("/dst/up/a.txt"))), QByteArray("alpha"));
    QCOMPARE(readAll(phoneFile(QStringLiteral("/dst/up/inner/b.txt"))), QByteArray("beta"));
    QStringList targets;
    for (const QList<QVariant>& args : uploaded)
        targets << args.first().toString();
    // Sorted because the order in which the two uploads finish is not fixed.
    targets.sort();
    QCOMPARE(targets, (QStringList{"/dst/up/a.txt", "/dst/up/inner/b.txt"}));
    QCOMPARE(m_op->uploadCount(), 0);
}

void TestNoxRemoteFileOperator::tmpFileAlwaysAsksForTheWholeFile()
{
    writePhoneFile(QStringLiteral("/open.txt"), "open me");
    NoxRemoteFile file(QString(), QStringLiteral("/open.txt"), kWireText, 7, 0);
    // The temporary copy is named by cacheKey of the phone path and phone id, keeping the ".txt"
    // suffix.
    const QString key = NoxRemoteFileOperator::cacheKey(QStringLiteral("/open.txt"), kPhoneId);
    // A stale copy and a partial file of the same name are there already.
    QVERIFY(QDir().mkpath(NoxRemoteFileOperator::tmpFolder()));
    // A 3-byte partial file under that name is placed there before the download.
    const QString local = NoxRemoteFileOperator::tmpFolder() + QLatin1Char('/') + key + QStringLiteral(".txt");
    QFile stale(local + QLatin1String(NoxFileDownloadInfo::kPartialSuffix));
    QVERIFY(stale.open(QIODevice::WriteOnly));
    stale.write("ope");
    stale.close();

    QSignalSpy finished(m_op, &NoxRemoteFileOperator::tmpFileDownloadFinishedV2);
    // Empty on the first call: nothing is cached yet, so a fetch starts and its path arrives
    // through tmpFileDownloadFinishedV2.
    QVERIFY(m_op->tmpFilePath(file, kCategory, device()).isEmpty());
    QVERIFY(finished.wait(8000));
    QCOMPARE(finished.first().first().toString(), local);
    QCOMPARE(readAll(local), QByteArray("open me"));
    QJsonObject request;
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/file/v2/getFile")), 5000, &request));
    // The getFile body asks for the whole file, with haveRead 0, csVersion -1 and an empty
    // checksum, so the partial's 3 bytes are not used.
    const QJsonObject body = request.value("json").toObject();
    QCOMPARE(body.value("csVersion").toInt(), -1);
    QCOMPARE(body.value("haveRead").toInt(-1), 0);
    QCOMPARE(body.value("checksum").toString(), QString());
    // Once fetched, the path is returned straight from the cache.
    QCOMPARE(m_op->tmpFilePath(file, kCategory, device()), local);
}

// ---- Refusals and failures ---------------------------------------------------------------

void TestNoxRemoteFileOperator::noPermissionEndsTheTransfer_data()
{
    // endpoint is the phone path set to refuse with code 100, and kind is the task type the
    // no-permission signal must carry.
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<int>("kind");

    // The client reports no phone code for a download's body: that one is told as the client
    // would, through the operator's entry point.
    QTest::newRow("download") << QString() << int(NoxRemoteFileTask::Download);
    // The phone refuses uploadFile with code 100, which the client passes on to the operator.
    QTest::newRow("upload") << "/file/v2/uploadFile" << int(NoxRemoteFileTask::Upload);
}

void TestNoxRemoteFileOperator::noPermissionEndsTheTransfer()
{
    QFETCH(QString, endpoint);
    QFETCH(int, kind);
    writePhoneFile(QStringLiteral("/locked.txt"), "locked");
    const QString upload = m_local + QStringLiteral("/up.txt");
    QFile f(upload);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("upload");
    f.close();
    // The download row needs no endpoint override; its refusal is reported directly below.
    if (!endpoint.isEmpty())
        QCOMPARE(
            m_phone.control(QStringLiteral("set-endpoint"), {{"path", endpoint}, {"mode", "refuse"}, {"code", 100}})
                .value("code")
                .toInt(-1),
            0);

    QSignalSpy refused(m_op, &NoxRemoteFileOperator::taskExecuteNoPermission);
    NoxFileConvertInfo* record = nullptr;
    if (kind == NoxRemoteFileTask::Download) {
        download({QStringLiteral("/locked.txt")}, kWireText, true);
        record = m_op->downloadList().first();
        const int id = record->taskId();
        QTRY_VERIFY(m_op->findTask(id) && m_op->findTask(id)->state() == NoxRemoteFileTask::Running);
        // Reported only once the task is running, then the hanging request is aborted as after a
        // real refusal.
        m_op->onTaskFinishedV2(id, NoxRemoteFileOperator::kCodeNoPermission, nullptr, nullptr);
        NoxClientHelper::instance()->abortRequest(id);
    } else {
        m_op->uploadFile(upload, kCategory, QStringLiteral("/"), device());
        record = m_op->uploadList().first();
    }
    // The signal carries the task type and the phone id.
    QTRY_COMPARE_WITH_TIMEOUT(refused.count(), 1, 8000);
    QCOMPARE(refused.first().at(0).toInt(), kind);
    QCOMPARE(refused.first().at(1).toString(), kPhoneId);
    // Ended, not left waiting for ever: the badge counts it no more and retry can start it.
    QCOMPARE(record->state(), int(NoxFileConvertInfo::Failed));
    QCOMPARE(m_op->downloadCount() + m_op->uploadCount(), 0);
    QCOMPARE(m_op->runningTransfers(), 0);
    QCOMPARE(m_op->taskCount(), 0);
}

void TestNoxRemoteFileOperator::uploadTimeoutResumesThroughChecksum()
{
    const QString path = m_local + QStringLiteral("/again.txt");
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("upload after a time-out");
    f.close();
    QSignalSpy uploaded(m_op, &NoxRemoteFileOperator::fileUploadSuccessV2);
    // Sent first to SilentPhone, so the upload hangs until a time-out is reported.
    m_op->uploadFile(path, kCategory, QStringLiteral("/"), silentDevice());
    NoxFileUploadInfo* record = m_op->uploadList().first();
    QTRY_VERIFY(m_op->findTask(record->taskId()) &&
                m_op->findTask(record->taskId())->state() == NoxRemoteFileTask::Running);

    // The retry after the time-out asks the phone first; the phone is now reached normally.
    m_route.url = device().url();
    // The route now points at the real phone, so the task made by the retry reaches it.
    const int before = record->taskId();
    m_op->onTaskFinishedV2(before, NoxRemoteFileOperator::kCodeTimeout, nullptr, nullptr);
    NoxClientHelper::instance()->abortRequest(before);
    QVERIFY(record->taskId() != before);
    // One time-out leaves a budget of 2, and the replacement is a checksum task, not a plain
    // upload.
    QCOMPARE(record->retryBudget(), 2);
    QCOMPARE(m_op->findTask(record->taskId())->taskType(), int(NoxRemoteFileTask::UploadCheckSum));
    QVERIFY(uploaded.wait(8000));
    QCOMPARE(uploaded.first().first().toString(), QStringLiteral("/again.txt"));
    QCOMPARE(readAll(phoneFile(QStringLiteral("/again.txt"))), QByteArray("upload after a time-out"));
    // A 0 time-out checks that the checksum request is already in the journal once the upload has
    // succeeded.
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/file/v2/checksum")), 0));
}

void TestNoxRemoteFileOperator::retryOfAPhoneNoLongerConnected()
{
    // Sent to SilentPhone and paused at once, so no bytes arrive before the retry.
    download({QStringLiteral("/gone.txt")}, kWireText, true);
    NoxFileDownloadInfo* record = m_op->downloadList().first();
    m_op->pauseDownload(record->taskId());
    QCOMPARE(record->state(), int(NoxFileConvertInfo::Paused));

    // With found false the retry fails at once: one error signal, the record Failed and no task
    // made.
    m_route.found = false;
    QSignalSpy failed(m_op, &NoxRemoteFileOperator::fileDownloadErrorV2);
    m_op->retryDownload(record->taskId());
    QCOMPARE(failed.count(), 1);
    QCOMPARE(record->state(), int(NoxFileConvertInfo::Failed));
    QCOMPARE(m_op->taskCount(), 0);

    // Connected again: retry all picks it up.
    m_route.found = true;
    // retryAllDownloads picks up the failed record once found is true again, starting it and
    // making a new task.
    QSignalSpy started(m_op, &NoxRemoteFileOperator::fileDownloadStartV2);
    m_op->retryAllDownloads();
    QCOMPARE(started.count(), 1);
    QCOMPARE(record->state(), int(NoxFileConvertInfo::Waiting));
    QVERIFY(m_op->findTask(record->taskId()));
}

void TestNoxRemoteFileOperator::failedListingLeavesTheGroup()
{
    writePhoneFile(QStringLiteral("/one.txt"), "one");
    QVERIFY(QDir().mkpath(phoneFile(QStringLiteral("/dir"))));
    // The phone refuses folder listings with code 1, so the folder in the selection below cannot
    // be expanded.
    QCOMPARE(m_phone
                 .control(QStringLiteral("set-endpoint"),
                          {{"path", "/file/v2/getMultiSubPaths"}, {"mode", "refuse"}, {"code", 1}})
                 .value("code")
                 .toInt(-1),
             0);
    QList<NoxRemoteFile*> files = remoteFiles({QStringLiteral("/one.txt")});
    files << new NoxRemoteFile(QString(), QStringLiteral("/dir"), kWireFolder, 0, 0);
    QSignalSpy failed(m_op, &NoxRemoteFileOperator::fileDownloadErrorV2);
    QSignalSpy done(m_op, &NoxRemoteFileOperator::allDownloadsSuccessV2);
    // The group holds one file and one folder.
    const int group = m_op->downloadFiles(device(), files, kCategory, m_local);
    qDeleteAll(files);
    // The folder is reported, the file still comes, and the group does not linger.
    QVERIFY(done.wait(8000));
    // The failure names the folder's local path, m_local + "/dir", not its phone path.
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().first().toString(), m_local + QStringLiteral("/dir"));
    QCOMPARE(readAll(m_local + QStringLiteral("/one.txt")), QByteArray("one"));
    // With the file done and the folder failed, the group task is removed instead of waiting.
    QCOMPARE(m_op->findTask(group), nullptr);
}

void TestNoxRemoteFileOperator::copyJobNamedByTheCopyTask()
{
    writePhoneFile(QStringLiteral("/c/src.txt"), "copy me");
    QVERIFY(QDir().mkpath(phoneFile(QStringLiteral("/c/dst"))));
    QSignalSpy copyStarted(m_op, &NoxRemoteFileOperator::fileCopyStartV2);
    // copyFiles returns an id that the start signal carries in argument 0; its list of copy
    // records, argument 2, is freed by the receiver.
    const int copyId =
        m_op->copyFiles(device().url(), kCategory, {QStringLiteral("/c/src.txt")}, kCategory, QStringLiteral("/c/dst"));
    QVERIFY(copyStarted.wait(8000));
    QCOMPARE(copyStarted.first().at(0).toInt(), copyId);
    auto* copies = copyStarted.first().at(2).value<QList<NoxFileCopyInfo*>*>();
    QVERIFY(copies);
    qDeleteAll(*copies);
    delete copies;

    QSignalSpy progress(m_op, &NoxRemoteFileOperator::fileCopyProgressV2);
    // The progress query gets its own id, but its signal carries the copy's id, and the request
    // sent to the phone names the copy's id as a string in "taskid".
    const int queryId = m_op->queryCopyProgress(device().url(), copyId);
    QVERIFY(queryId != copyId);
    QVERIFY(progress.wait(8000));
    QCOMPARE(progress.first().at(0).toInt(), copyId);
    auto* list = progress.first().at(1).value<QList<NoxFileCopyInfo*>*>();
    QVERIFY(list);
    qDeleteAll(*list);
    delete list;
    QJsonObject request;
    QVERIFY(
        m_phone.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/file/v2/copyFileProgress")), 5000, &request));
    QCOMPARE(request.value("json").toObject().value("taskid").toString(), QString::number(copyId));
}

void TestNoxRemoteFileOperator::folderOperationsReachThePages()
{
    writePhoneFile(QStringLiteral("/ops/a.txt"), "a");
    writePhoneFile(QStringLiteral("/ops/b.txt"), "b");
    const QString url = device().url();

    QSignalSpy made(m_op, &NoxRemoteFileOperator::makeDiretoryFinishedV2);
    // The V2 calls take the phone's URL directly instead of looking up a route.
    m_op->makeDirectoryV2(kPhoneId, url, kCategory, QStringLiteral("/ops/new"));
    QVERIFY(made.wait(8000));
    QCOMPARE(made.first(), (QList<QVariant>{QStringLiteral("/ops/new"), kPhoneId}));
    QVERIFY(QFileInfo(phoneFile(QStringLiteral("/ops/new"))).isDir());
    QSignalSpy notMade(m_op, &NoxRemoteFileOperator::makeDirectoryFailedV2);
    // The second make fails with some non-zero code; only the V3 relay form is checked for an
    // exact value.
    m_op->makeDirectoryV2(kPhoneId, url, kCategory, QStringLiteral("/ops/new"));
    QVERIFY(notMade.wait(8000));
    QVERIFY(notMade.first().first().toInt() != 0);
    QCOMPARE(m_op->runningSmallTasks(), 0); // made at once: no slot taken

    QSignalSpy renamed(m_op, &NoxRemoteFileOperator::renameFileFinishedV2);
    m_op->renameFileV2(kPhoneId, url, kCategory, QStringLiteral("/ops/a.txt"), QStringLiteral("c.txt"));
    QVERIFY(renamed.wait(8000));
    // The rename signal carries the old path.
    QCOMPARE(renamed.first().first().toString(), QStringLiteral("/ops/a.txt"));
    QVERIFY(QFileInfo::exists(phoneFile(QStringLiteral("/ops/c.txt"))));

    QSignalSpy moved(m_op, &NoxRemoteFileOperator::moveFileFinishedV2);
    m_op->moveFilesV2(kPhoneId, url, kCategory, {QStringLiteral("/ops/c.txt")}, kCategory, QStringLiteral("/ops/new"));
    QVERIFY(moved.wait(8000));
    // The move signal's argument 1 is the target folder.
    QCOMPARE(moved.first().at(1).toString(), QStringLiteral("/ops/new"));
    QVERIFY(QFileInfo::exists(phoneFile(QStringLiteral("/ops/new/c.txt"))));

    QSignalSpy deleted(m_op, &NoxRemoteFileOperator::deleteFileFinishedV2);
    m_op->deleteFilesV2(kPhoneId, url, kCategory, {QStringLiteral("/ops/b.txt")});
    QVERIFY(deleted.wait(8000));
    QVERIFY(!QFileInfo::exists(phoneFile(QStringLiteral("/ops/b.txt"))));

    QSignalSpy listed(m_op, &NoxRemoteFileOperator::getFileListSuccessV2);
    // After the rename, move and delete, "/ops" holds only the new folder, whose name comes back
    // as "new".
    m_op->getFileListV2(kPhoneId, url, kCategory, QStringLiteral("/ops"));
    QVERIFY(listed.wait(8000));
    QCOMPARE(listed.first().at(1).toString(), QStringLiteral("/ops"));
    auto* list = listed.first().at(3).value<QList<NoxRemoteFile*>*>();
    QVERIFY(list);
    QStringList names;
    for (NoxRemoteFile* file : *list)
        names << file->fileName();
    qDeleteAll(*list);
    delete list;
    QCOMPARE(names, QStringList{QStringLiteral("new")});
    QCOMPARE(m_op->taskCount(), 0);
}

void TestNoxRemoteFileOperator::cachesAskAgainAfterATimeout()
{
    // Both files are asked from SilentPhone, so each fetch hangs until a time-out is reported.
    NoxRemoteFile picture(QString(), QStringLiteral("/slow.png"), 200, 16, 0);
    // A suffix no file name of ours may end with.
    NoxRemoteFile document(QString(), QStringLiteral("/odd.t:x"), kWireText, 16, 0);
    // The thumbnail emits no tmp-file error, so this spy counts the document alone.
    QSignalSpy tmpFailed(m_op, &NoxRemoteFileOperator::tmpFileDownloadErrorV2);
    QVERIFY(m_op->thumbnailPath(picture, kCategory, silentDevice()).isEmpty());
    QVERIFY(m_op->tmpFilePath(document, kCategory, silentDevice()).isEmpty());
    QCOMPARE(m_op->taskCount(), 2);
    // Two tasks exist, but runningSmallTasks reports one; the timed-out thumbnail is the one whose
    // slot is given back below.
    QTRY_COMPARE(m_op->runningSmallTasks(), 1);

    QList<int> ids;
    QString tmpPath;
    // Searches ids 0 to 9 for the two tasks and keeps the temporary file task's local path.
    for (int id = 0; id < 10 && ids.size() < 2; ++id) {
        if (NoxRemoteFileTask* task = m_op->findTask(id)) {
            ids << id;
            if (auto* tmp = qobject_cast<NoxRemoteFileTmpFileTaskV2*>(task))
                tmpPath = tmp->localPath();
        }
    }
    QCOMPARE(ids.size(), 2);
    // The local name is cacheKey alone, with no suffix, because "t:x" is not taken as a suffix;
    // "/open.txt" earlier gets ".txt" added.
    QCOMPARE(QFileInfo(tmpPath).path(), NoxRemoteFileOperator::tmpFolder());
    QCOMPARE(QFileInfo(tmpPath).fileName(), NoxRemoteFileOperator::cacheKey(document.path(), kPhoneId));

    // Both time out: each may be asked for again, and the thumbnail's slot is given back.
    for (int id : ids) {
        // After both time-outs no task and no running small task are left, the document gets one
        // error, and asking again makes two new tasks.
        m_op->onTaskFinishedV2(id, NoxRemoteFileOperator::kCodeTimeout, nullptr, nullptr);
        NoxClientHelper::instance()->abortRequest(id);
    }
    QCOMPARE(m_op->taskCount(), 0);
    QCOMPARE(m_op->runningSmallTasks(), 0);
    QCOMPARE(tmpFailed.count(), 1);
    QVERIFY(m_op->thumbnailPath(picture, kCategory, silentDevice()).isEmpty());
    QVERIFY(m_op->tmpFilePath(document, kCategory, silentDevice()).isEmpty());
    QCOMPARE(m_op->taskCount(), 2);
}

NOX_TEST_GUILESS_MAIN(TestNoxRemoteFileOperator)
#include "tst_noxremotefileoperator.moc"
