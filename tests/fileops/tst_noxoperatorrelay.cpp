/*
 * Drives the remote file operator's V3 calls and transfers against a phone peer process that the
 * client reaches only through the cloud test peer's relay. initTestCase starts both peers, giving
 * the phone its command line from the cloud peer, and signs in once. Each init resets the phone,
 * connects it again through the relay, empties the phone's category folder and a per-test local
 * folder, deletes the saved transfer list, clears both journals and installs a fixed route lookup;
 * cleanup destroys the operator singleton. Every test ends by checking the journals, comparing
 * what the phone's file service received with what the cloud peer reports having relayed.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "NoxBaseFacility.h"
#include "NoxClientHelper.h"
#include "NoxCloudTestPeer.h"
#include "NoxFileDownloadInfo.h"
#include "NoxFileUploadInfo.h"
#include "NoxPeerProcess.h"
#include "NoxPhoneHandshake.h"
#include "NoxRemoteCategory.h"
#include "NoxRemoteFile.h"
#include "NoxRemoteFileOperator.h"
#include "NoxTestFiles.h"
#include "NoxTestHome.h"
#include "NoxTransferListFile.h"
#include "NoxUser.h"

namespace {

// Phone id given to the phone peer's command line, to connectRelay in init and to every V3 call
// and device record below.
const QString kPhoneId = QStringLiteral("RELAYPHONE01");
// The owner is the cloud test peer's own user id, so connectRelay, the V3 calls and device() all
// name the account that signIn uses.
constexpr int kOwner = NoxCloudTestPeer::kUserId;
constexpr int kPhoneType = 2;
constexpr int kCategory = 1;
// Wire type values for NoxRemoteFile: kWireFolder makes downloadFiles treat the entry as a tree to
// list and fetch, and kWireImage marks the picture whose thumbnail is asked for.
constexpr int kWireFolder = 100;
constexpr int kWireImage = 200;

} // namespace

// Registered so that QSignalSpy can store the list pointers carried by getFileListSuccessV2 and
// getCategoryListSuccess, and value<>() can read them back out of the QVariant.
Q_DECLARE_METATYPE(QList<NoxRemoteFile*>*)
Q_DECLARE_METATYPE(QList<NoxRemoteCategory*>*)

// The operator's relayed forms: a phone known only through the maker's relay, every request
// carried by the cloud peer to the phone peer's relay link.
class TestNoxOperatorRelay : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls initTestCase once for the class, and init and cleanup around each of the test
    // functions declared after them.
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void folderOperations();
    void folderDownloadPausedAndResumed();
    void uploadPausedAndResumedThroughTheChecksum();
    void thumbnail();

private:
    // The phone peer keeps category 1 under "<storage>/1", so "/ops/a.txt" maps to m_storage +
    // "/1/ops/a.txt"; the category number is fixed here and matches kCategory.
    QString phoneFile(const QString& path) const { return m_storage + QStringLiteral("/1") + path; }
    void writePhoneFile(const QString& path, const QByteArray& content)
    {
        QVERIFY(NoxTestFiles::writeFile(phoneFile(path), content));
    }
    NoxBaseFacility device() const
    {
        // Unlike the LAN tests, this device is marked not local and is given a loopback address
        // but no port.
        NoxBaseFacility d(kOwner, 1, kPhoneType, kPhoneId, QStringLiteral("Relay phone"), QStringLiteral("127.0.0.1"));
        d.setIsLocal(false);
        return d;
    }
    bool phoneControl(const QString& command, const QJsonObject& args = {})
    {
        // The control answer is a JSON object; success needs "code" to be exactly 0, and a missing
        // code reads as -1, so it counts as a failure.
        return m_phone.control(command, args).value(QStringLiteral("code")).toInt(-1) == 0;
    }
    // Requests of that path at the phone's file service.
    QList<QJsonObject> relayed(const QString& path)
    {
        // Keeps journal order and returns an empty list when no entry matches, so callers can both
        // count requests and test for their absence.
        QList<QJsonObject> found;
        for (const QJsonObject& entry : m_phone.journal()) {
            if (entry.value(QStringLiteral("listener")).toString() == QLatin1String("file") &&
                entry.value(QStringLiteral("path")).toString() == path)
                found << entry;
        }
        return found;
    }
    // Every request the phone's file service received was one the relay carried there.
    bool allThroughTheRelay()
    {
        // Counts the phone's file-service entries against the cloud peer's "relayed" events: 3 at
        // the phone and 4 carried gives true, while 0 at the phone gives false, so a test whose
        // requests never reached the phone cannot pass by having nothing to compare.
        int atPhone = 0;
        for (const QJsonObject& entry : m_phone.journal())
            atPhone += entry.value(QStringLiteral("listener")).toString() == QLatin1String("file") ? 1 : 0;
        int carried = 0;
        for (const QJsonObject& entry : m_cloud.peer.journal())
            carried += entry.value(QStringLiteral("event")).toString() == QLatin1String("relayed") ? 1 : 0;
        // (The relay may still carry a request the client gave up before the journals were cleared.)
        return atPhone > 0 && carried >= atPhone;
    }

    // m_cloud and m_phone live for the whole class; m_op is set in each init and set back to null
    // in cleanup.
    NoxCloudTestPeer m_cloud;
    NoxPeerProcess m_phone{NoxPeerProcess::kPhone};
    QTemporaryDir m_dir;
    QString m_storage;
    QString m_local;
    NoxRemoteFileOperator* m_op = nullptr;
};

// QTemporaryDir removes the phone storage and local folders when the test object is destroyed.
void TestNoxOperatorRelay::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_storage = m_dir.path() + QStringLiteral("/phone");
    // The cloud peer must be running first, since phoneArguments builds the phone's command line
    // that links it to the cloud peer's relay.
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.peer.errorString()));
    QVERIFY2(m_phone.start(m_cloud.phoneArguments(m_storage, kPhoneId)), qPrintable(m_phone.errorString()));
    // Relayed requests run under the signed-in user's session.
    QVERIFY(NoxCloudTestPeer::signIn());
}

// Order matters here: the phone is reset before connectRelay so that the relay connection is made
// on fresh phone state, and the journals are cleared last so that the handshake's own traffic is
// not counted by relayed() or allThroughTheRelay().
void TestNoxOperatorRelay::init()
{
    QVERIFY(phoneControl(QStringLiteral("reset")));
    QCOMPARE(NoxPhoneHandshake::connectRelay(kOwner, kPhoneId, kPhoneType), 0);
    QDir storage(m_storage + QStringLiteral("/1"));
    QVERIFY(storage.removeRecursively());
    QVERIFY(QDir().mkpath(storage.path()));
    // Each test downloads into a folder named after the current test function, so files left by
    // one test cannot satisfy another's checks.
    m_local = m_dir.path() + QStringLiteral("/local/") + QString::fromLatin1(QTest::currentTestFunction());
    QVERIFY(QDir(m_local).removeRecursively());
    QVERIFY(QDir().mkpath(m_local));
    // Without this, the new operator instance could read back transfer records saved by the
    // previous test.
    QFile::remove(NoxTransferListFile::defaultPath());
    QVERIFY(m_phone.clearJournal());
    QVERIFY(m_cloud.peer.clearJournal());
    m_op = NoxRemoteFileOperator::instance();
    // Every lookup, whatever owner and id it is asked about, returns the same route: second flag
    // false and an empty URL, where the LAN tests return the phone's URL.
    m_op->setRouteLookup([](int, const QString&) {
        return NoxRemoteFileOperator::Route{true, false, QString(), QStringLiteral("owner"), QStringLiteral("phone")};
    });
}

void TestNoxOperatorRelay::cleanup()
{
    // Destroying the singleton and then flushing DeferredDelete lets objects queued with
    // deleteLater go away before the next init creates a fresh operator.
    NoxRemoteFileOperator::destroyInstance();
    m_op = nullptr;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestNoxOperatorRelay::cleanupTestCase()
{
    // The client helper and user singletons are kept across tests and torn down only here, so the
    // session signed in during initTestCase serves every test.
    NoxClientHelper::destroyInstance();
    NoxUser::destroyInstance();
}

void TestNoxOperatorRelay::folderOperations()
{
    writePhoneFile(QStringLiteral("/ops/a.txt"), "a");
    writePhoneFile(QStringLiteral("/ops/b.txt"), "b");

    // The category list arrives as a heap QList of heap categories in argument 1; the test owns
    // both and frees them after checking that the list is not empty.
    QSignalSpy categories(m_op, &NoxRemoteFileOperator::getCategoryListSuccess);
    m_op->getCategoryListV3(kOwner, kPhoneType, kPhoneId);
    QVERIFY(categories.wait(8000));
    auto* categoryList = categories.first().at(1).value<QList<NoxRemoteCategory*>*>();
    QVERIFY(categoryList && !categoryList->isEmpty());
    qDeleteAll(*categoryList);
    delete categoryList;

    QSignalSpy made(m_op, &NoxRemoteFileOperator::makeDiretoryFinishedV2);
    // On success the finished signal carries exactly the new path and the phone id, which the
    // QCOMPARE below checks as a whole list.
    m_op->makeDirectoryV3(kOwner, kPhoneType, kPhoneId, kCategory, QStringLiteral("/ops/new"));
    QVERIFY(made.wait(8000));
    QCOMPARE(made.first(), (QList<QVariant>{QStringLiteral("/ops/new"), kPhoneId}));
    QVERIFY(QFileInfo(phoneFile(QStringLiteral("/ops/new"))).isDir());
    QSignalSpy notMade(m_op, &NoxRemoteFileOperator::makeDirectoryFailedV2);
    // Asking for the same folder a second time must fail, and the test expects 409 as the failure
    // signal's first argument.
    m_op->makeDirectoryV3(kOwner, kPhoneType, kPhoneId, kCategory, QStringLiteral("/ops/new"));
    QVERIFY(notMade.wait(8000));
    QCOMPARE(notMade.first().first().toInt(), 409);

    QSignalSpy renamed(m_op, &NoxRemoteFileOperator::renameFileFinishedV2);
    // Rename takes the full old path but only the new bare name, so "/ops/a.txt" becomes
    // "/ops/c.txt" in the same folder.
    m_op->renameFileV3(kOwner, kPhoneType, kPhoneId, kCategory, QStringLiteral("/ops/a.txt"), QStringLiteral("c.txt"));
    QVERIFY(renamed.wait(8000));
    QVERIFY(QFileInfo::exists(phoneFile(QStringLiteral("/ops/c.txt"))));

    QSignalSpy moved(m_op, &NoxRemoteFileOperator::moveFileFinishedV2);
    // The move passes a source category and a target category; both are kCategory here, so
    // "/ops/c.txt" lands at "/ops/new/c.txt".
    m_op->moveFilesV3(kOwner, kPhoneType, kPhoneId, kCategory, {QStringLiteral("/ops/c.txt")}, kCategory,
                      QStringLiteral("/ops/new"));
    QVERIFY(moved.wait(8000));
    QVERIFY(QFileInfo::exists(phoneFile(QStringLiteral("/ops/new/c.txt"))));

    QSignalSpy deleted(m_op, &NoxRemoteFileOperator::deleteFileFinishedV2);
    m_op->deleteFilesV3(kOwner, kPhoneType, kPhoneId, kCategory, {QStringLiteral("/ops/b.txt")});
    QVERIFY(deleted.wait(8000));
    QVERIFY(!QFileInfo::exists(phoneFile(QStringLiteral("/ops/b.txt"))));

    QSignalSpy listed(m_op, &NoxRemoteFileOperator::getFileListSuccessV2);
    m_op->getFileListV3(kOwner, kPhoneType, kPhoneId, kCategory, QStringLiteral("/ops/new"));
    QVERIFY(listed.wait(8000));
    // The listed files are argument 3 of the signal and, like the categories, owned by the
    // receiver; after the rename and move, only c.txt is left in /ops/new.
    auto* list = listed.first().at(3).value<QList<NoxRemoteFile*>*>();
    QVERIFY(list);
    QStringList names;
    for (NoxRemoteFile* file : *list)
        names << file->fileName();
    qDeleteAll(*list);
    delete list;
    QCOMPARE(names, QStringList{QStringLiteral("c.txt")});

    // Each of the six endpoints must have reached the phone's file service at least once, showing
    // that every V3 call went out as a request rather than being answered locally.
    for (const char* path : {"/file/v2/listCategory", "/file/v2/newFolder", "/file/v2/renameFile", "/file/v2/moveFile",
                             "/file/v2/deleteFile", "/file/v2/getDirectory"})
        QVERIFY2(!relayed(QLatin1String(path)).isEmpty(), path);
    QTRY_VERIFY(allThroughTheRelay());
    // A count of 0 shows that each of these short operations removed its task once its signal was
    // sent.
    QCOMPARE(m_op->taskCount(), 0);
}

// A folder tree through the relay, its big file paused half-way and retried: the retry asks
// from the bytes of the partial file, and every file comes out byte-identical.
void TestNoxOperatorRelay::folderDownloadPausedAndResumed()
{
    // 3 << 20 is 3145728 bytes of random content, big enough that the throttle below keeps the
    // transfer running while the test pauses it.
    const QByteArray big = NoxTestFiles::randomBytes(3 << 20, 7);
    writePhoneFile(QStringLiteral("/tree/big.bin"), big);
    writePhoneFile(QStringLiteral("/tree/sub/small.txt"), "small");
    QVERIFY(QDir().mkpath(phoneFile(QStringLiteral("/tree/empty"))));
    // At 1 << 20 bytes per second, big.bin takes about three seconds to cross, leaving time to
    // catch it part-way.
    QVERIFY(phoneControl(QStringLiteral("set-transfer"), {{"bytesPerSecond", 1 << 20}}));

    // The folder entry lives on the stack; downloadFiles only gets a pointer to it for the length
    // of the call.
    NoxRemoteFile folder(QString(), QStringLiteral("/tree"), kWireFolder, 0, 0);
    QSignalSpy done(m_op, &NoxRemoteFileOperator::allDownloadsSuccessV2);
    m_op->downloadFiles(device(), {&folder}, kCategory, m_local);
    const QString bigLocal = m_local + QStringLiteral("/tree/big.bin");
    NoxFileDownloadInfo* record = nullptr;
    // The lambda scans the download list for big.bin's record; the wait, up to 15 s, ends once
    // that record exists and holds more than 256 KiB (262144 bytes).
    QTRY_VERIFY_WITH_TIMEOUT((record = qobject_cast<NoxFileDownloadInfo*>(
                                  [&]() -> NoxFileConvertInfo* {
                                      for (NoxFileDownloadInfo* r : m_op->downloadList())
                                          if (r->localPath() == bigLocal)
                                              return r;
                                      return nullptr;
                                  }())) &&
                                 record->partialSize() > (256 << 10),
                             15000);
    // Pausing is checked at once, with no wait, so the record must already read Paused when
    // pauseDownload returns.
    m_op->pauseDownload(record->taskId());
    QCOMPARE(record->state(), int(NoxFileConvertInfo::Paused));
    // held is what the partial file holds at the pause, strictly between 0 and 3145728; the
    // retry's request is compared with it below.
    const qint64 held = record->partialSize();
    QVERIFY(held > 0 && held < big.size());

    // Sent again without bytesPerSecond, before the retry, so the resumed transfer does not run
    // under the 1 MiB/s setting.
    QVERIFY(phoneControl(QStringLiteral("set-transfer"), {}));
    // Clearing both journals here makes the checks below see only requests made by the retry.
    QVERIFY(m_phone.clearJournal());
    QVERIFY(m_cloud.peer.clearJournal());
    m_op->retryDownload(record->taskId());
    // Waits for the group's done signal and for the download list to empty, which happens once the
    // retried file finishes.
    QTRY_VERIFY_WITH_TIMEOUT(!done.isEmpty() && m_op->downloadList().isEmpty(), 20000);
    QCOMPARE(done.last().first().toInt(), 0);
    QCOMPARE(NoxTestFiles::readAll(bigLocal), big);
    QCOMPARE(NoxTestFiles::readAll(m_local + QStringLiteral("/tree/sub/small.txt")), QByteArray("small"));
    QVERIFY(QFileInfo(m_local + QStringLiteral("/tree/empty")).isDir());
    // Only big.bin was left to fetch, so exactly one getFile follows the clear; its "haveRead",
    // read as a double from the JSON body, must be at least held.
    const QList<QJsonObject> asked = relayed(QStringLiteral("/file/v2/getFile"));
    QCOMPARE(asked.size(), 1);
    QVERIFY(qint64(asked.first().value(QStringLiteral("json")).toObject().value(QStringLiteral("haveRead")).toDouble()) >=
            held);
    QTRY_VERIFY(allThroughTheRelay());
}

// An upload through the relay paused half-way: the retry asks the phone what it staged and
// sends only the rest.
void TestNoxOperatorRelay::uploadPausedAndResumedThroughTheChecksum()
{
    // 24 << 20 is 25165824 bytes, sent at a throttled 4 MiB/s, so the upload runs for about six
    // seconds.
    const QByteArray content = NoxTestFiles::randomBytes(24 << 20, 9);
    const QString local = m_local + QStringLiteral("/up.bin");
    QVERIFY(NoxTestFiles::writeFile(local, content));
    QVERIFY(QDir().mkpath(phoneFile(QStringLiteral("/in"))));
    QVERIFY(phoneControl(QStringLiteral("set-transfer"), {{"bytesPerSecond", 4 << 20}}));

    QSignalSpy uploaded(m_op, &NoxRemoteFileOperator::fileUploadSuccessV2);
    // uploadFile adds its record at once, so the list can be checked on the next line without
    // waiting.
    m_op->uploadFile(local, kCategory, QStringLiteral("/in"), device());
    QCOMPARE(m_op->uploadList().size(), 1);
    NoxFileUploadInfo* record = m_op->uploadList().first();
    // Pause once the phone holds part of the file.
    QTRY_VERIFY_WITH_TIMEOUT(record->convertedSize() > (12 << 20), 15000);
    m_op->pauseUpload(record->taskId());
    QCOMPARE(record->state(), int(NoxFileConvertInfo::Paused));
    // The phone must have logged what the paused request delivered before the journals are
    // cleared, or that event could land after the clear and be counted as sent again.
    QVERIFY(m_phone.waitForJournal(
        [](const QJsonObject& e) { return e.value(QStringLiteral("event")).toString() == QLatin1String("uploadReceived"); },
        10000));

    QVERIFY(phoneControl(QStringLiteral("set-transfer"), {}));
    QVERIFY(m_phone.clearJournal());
    QVERIFY(m_cloud.peer.clearJournal());
    // The retry is expected to ask the phone's checksum endpoint first and then send uploadFile
    // parts starting past the bytes already staged.
    m_op->retryUpload(record->taskId());
    QVERIFY(uploaded.wait(30000));
    QCOMPARE(uploaded.first().first().toString(), QStringLiteral("/in/up.bin"));
    QCOMPARE(NoxTestFiles::readAll(phoneFile(QStringLiteral("/in/up.bin"))), content);
    QVERIFY(!relayed(QStringLiteral("/file/v2/askChecksum")).isEmpty());
    const QList<QJsonObject> parts = relayed(QStringLiteral("/file/v2/uploadFile"));
    // The first part goes on from the staged bytes (the last part may follow as the
    // hand-over), and only the rest of the file crosses again.
    QVERIFY(!parts.isEmpty());
    // The first part after the retry must name a non-zero offset, so it did not start again from
    // byte 0.
    QVERIFY(NoxPeerProcess::header(parts.first(), QStringLiteral("offset")).toLongLong() > 0);
    // Adds up the bytes the phone received after the clear; for a resumed upload the sum is above
    // 0 and below 25165824.
    qint64 sentAgain = 0;
    for (const QJsonObject& entry : m_phone.journal()) {
        if (entry.value(QStringLiteral("event")).toString() == QLatin1String("uploadReceived"))
            sentAgain += qint64(entry.value(QStringLiteral("received")).toDouble());
    }
    QVERIFY2(sentAgain > 0 && sentAgain < content.size(), qPrintable(QString::number(sentAgain)));
    QCOMPARE(NoxPeerProcess::header(parts.first(), QStringLiteral("valid")), QStringLiteral("1"));
    QTRY_VERIFY(allThroughTheRelay());
}

void TestNoxOperatorRelay::thumbnail()
{
    // A 640 by 320 picture, wider than the 200 by 200 bound checked below, so the thumbnail must
    // come out scaled down.
    QImage picture(640, 320, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    QVERIFY(QDir().mkpath(phoneFile(QStringLiteral("/pics"))));
    QVERIFY(picture.save(phoneFile(QStringLiteral("/pics/p.png"))));
    NoxRemoteFile file(QString(), QStringLiteral("/pics/p.png"), kWireImage, 100, 0);
    QSignalSpy ready(m_op, &NoxRemoteFileOperator::thumbnailDownloadFinishedV2);
    // An empty path means no thumbnail is cached yet; the call starts a fetch and the path arrives
    // later through thumbnailDownloadFinishedV2.
    QVERIFY(m_op->thumbnailPath(file, kCategory, device()).isEmpty());
    QVERIFY(ready.wait(8000));
    const QString path = ready.first().first().toString();
    QImage thumb(path);
    QVERIFY(!thumb.isNull());
    QVERIFY(thumb.width() <= 200 && thumb.height() <= 200);
    // The second call returns the cached path straight away, and the journal shows only one
    // getThumbnail request, so it made no new request.
    QCOMPARE(m_op->thumbnailPath(file, kCategory, device()), path);
    QCOMPARE(relayed(QStringLiteral("/file/v2/getThumbnail")).size(), 1);
    QTRY_VERIFY(allThroughTheRelay());
}

NOX_TEST_MAIN(TestNoxOperatorRelay)
#include "tst_noxoperatorrelay.moc"
