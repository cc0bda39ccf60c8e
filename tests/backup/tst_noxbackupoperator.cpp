/*
 * Tests NoxBackupOperator against two phone peer processes and a cloud test peer: albums backed up
 * into a PC folder, interrupted downloads resumed, runs ended after repeated failures, new file
 * names picked, backed-up albums sent to a phone, albums exported and thumbnails made.
 * initTestCase starts the peers, signs in and gives the operator a route lookup that reads
 * m_connected and m_local, so each test can change a phone's route by setting those fields. init
 * resets the first phone, shakes hands over both routes, rewrites its album files and picks a
 * fresh PC folder. Tests then drive the operator and watch its signals with QSignalSpy. They check
 * the result against the peers' request journals and the files on disk.
 */
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "NoxBackupOperator.h"
#include "NoxBackupPaths.h"
#include "NoxBaseFacility.h"
#include "NoxClientHelper.h"
#include "NoxCloudTestPeer.h"
#include "NoxPeerProcess.h"
#include "NoxPhoneHandshake.h"
#include "NoxPhotoDatabase.h"
#include "NoxTestHome.h"
#include "NoxUser.h"

namespace {

// Id of the first phone, the source of every backup. The route lookup matches it
// case-insensitively, so calls that pass kPhoneId.toLower() reach the same phone.
const QString kPhoneId = QStringLiteral("PHONE-B1");
// The second phone, the target of album transfers.
const QString kTargetId = QStringLiteral("PHONE-B2");
// The only user id the route lookup accepts; any other user gets "not found".
constexpr int kOwner = NoxCloudTestPeer::kUserId;

// Makes deterministic bytes where byte i is (i*131 + seed*17 + i/512) mod 251, so every value lies
// in 0..250. For example, seed 1 gives 17 at i=0 and 148 at i=1. Each photo in init uses a
// different seed, so verifyIdentical can match files by content alone.
QByteArray content(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 131 + seed * 17 + (i >> 9)) % 251);
    return bytes;
}

// Creates missing parent folders first. A failed QVERIFY or QCOMPARE here marks the test failed
// but returns only from this helper, so the caller keeps running.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

// Returns an empty array when the file can't be opened, so a missing file compares unequal to any
// non-empty photo.
QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The phone's id of a photo: 16 hex digits of the SHA-1 of "photo:<album>/<name>".
QString photoId(const QString& album, const QString& name)
{
    // Keeps the first 16 hex characters, which is the fileId length that backupAlbums checks in
    // every download request.
    return QString::fromLatin1(
        QCryptographicHash::hash(QStringLiteral("photo:%1/%2").arg(album, name).toUtf8(), QCryptographicHash::Sha1)
            .toHex()
            .left(16));
}

// Walks subfolders and counts hidden files too, so any stray file left in a folder makes the size
// checks fail. The sort gives a stable order.
QStringList filesBelow(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

} // namespace

// QtTest runs the private slots in declaration order and calls init() before each one. Each *_data
// slot supplies the rows that its test runs once per row.
class TestNoxBackupOperator : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void backupAlbums_data();
    void backupAlbums();
    void interruptedPhotoResumes_data();
    void interruptedPhotoResumes();
    void phoneWithoutPhotosAndExplore();
    void fiveFailuresInARowEndTheBackup_data();
    void fiveFailuresInARowEndTheBackup();
    void notSupportedAndTimeout_data();
    void notSupportedAndTimeout();
    void newPhotoNames_data();
    void newPhotoNames();
    void hostileNamesStayInside_data();
    void hostileNamesStayInside();
    void transferUploadsAndSkipsMissing();
    void transferAnswers_data();
    void transferAnswers();
    void stoppedTransferRequestIsQuiet();
    void transferToAnotherPhone_data();
    void transferToAnotherPhone();
    void transferTimeout_data();
    void transferTimeout();
    void exportKeepsHostileAlbumTitlesInside();
    void thumbnailsAreQueuedOnce();

private:
    // Builds the first phone's facility fresh on each call, so its route follows m_local at that
    // moment.
    NoxBaseFacility device() const;
    NoxBaseFacility target() const;
    // Resets the second phone, shakes hands with it and empties its photo library.
    void readyTarget();
    // The second phone's journal entries whose path matches exactly, in journal order.
    QList<QJsonObject> targetRequests(const QString& path);
    // Every photo of the first phone is in the second phone's album of the same title,
    // byte for byte, and nothing else is there.
    void verifyTargetHoldsAlbums();
    // Depends on m_base, so each test sees its own photo folder.
    QString photoFolder() const { return NoxBackupPaths::photoFolder(m_base, QStringLiteral("Phone 1"), kPhoneId); }
    // True only when the control reply carries code 0; a reply without a code reads as -1 and
    // counts as failure.
    bool phoneControl(const QString& command, const QJsonObject& args = {});
    // The first phone's journal entries whose path matches exactly, in journal order.
    QList<QJsonObject> requests(const QString& path);
    // Backs the phone up and waits for the end; the finished signal's arguments.
    QList<QVariant> backup();
    // Every photo of the phone's storage has a byte-identical file in the photo folder.
    void verifyIdentical();

    // Serves as the relay and records relayed requests in m_cloud.peer's journal.
    NoxCloudTestPeer m_cloud;
    // The source phone, with storage under m_storage.
    NoxPeerProcess m_phone{NoxPeerProcess::kPhone};
    // The second phone, with storage under m_targetStorage.
    NoxPeerProcess m_target{NoxPeerProcess::kPhone};
    // The phone's route: on the LAN, or only through the relay.
    bool m_local = true;
    // All test files live below this folder, which QTemporaryDir removes when it is destroyed.
    QTemporaryDir m_dir;
    // The first phone's storage root; its photos sit under "<m_storage>/albums/<album>/<name>".
    QString m_storage;
    QString m_targetStorage;
    // The PC-side backup root, a new "pc<N>" folder for every test.
    QString m_base;
    // The operator singleton. The test only borrows it; cleanupTestCase destroys it.
    NoxBackupOperator* m_operator = nullptr;
    // When false, the route lookup reports both phones as not found, which stands in for a lost
    // link.
    bool m_connected = true;
    // After init, holds the four photos: Camera/big.jpg, Camera/IMG.jpg, Camera/clip.mp4 and
    // Trip/IMG.jpg.
    QMap<QString, QByteArray> m_photos; // "<album>/<name>" -> content
};

// The cloud peer must start first, since both phones get their arguments from
// m_cloud.phoneArguments.
void TestNoxBackupOperator::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_storage = m_dir.path() + QStringLiteral("/phone");
    QVERIFY2(m_cloud.start(), qPrintable(m_cloud.peer.errorString()));
    QVERIFY2(m_phone.start(m_cloud.phoneArguments(m_storage, kPhoneId)), qPrintable(m_phone.errorString()));
    m_targetStorage = m_dir.path() + QStringLiteral("/target");
    QVERIFY2(m_target.start(m_cloud.phoneArguments(m_targetStorage, kTargetId)), qPrintable(m_target.errorString()));
    // Relayed requests run under the signed-in user's session.
    QVERIFY(NoxCloudTestPeer::signIn());
    // Requests the operator sends through the route lookup go to whatever phone and route the
    // lambda reports.
    m_operator = NoxBackupOperator::instance();
    // Worked case: m_connected true, m_local false and deviceId kTargetId give found true, isLocal
    // false and an empty url, so the request goes through the relay. If m_connected is false,
    // found is false and both other outputs follow from it.
    m_operator->setRouteLookup([this](int usrId, const QString& deviceId, bool* found, bool* isLocal, QString* url) {
        const bool first = deviceId.compare(kPhoneId, Qt::CaseInsensitive) == 0;
        const bool second = deviceId.compare(kTargetId, Qt::CaseInsensitive) == 0;
        *found = m_connected && usrId == kOwner && (first || second);
        *isLocal = *found && m_local;
        *url = *isLocal ? (first ? m_phone : m_target).url(QStringLiteral("http")) : QString();
    });
}

// Destroys the singletons, starting with the operator.
void TestNoxBackupOperator::cleanupTestCase()
{
    NoxBackupOperator::destroyInstance();
    NoxClientHelper::destroyInstance();
    NoxUser::destroyInstance();
}

// Runs before every test, so no stalls, endpoint modes or journal entries carry over from the
// previous one.
void TestNoxBackupOperator::init()
{
    // Resetting clears the phone's earlier state, so the handshakes below are done again for every
    // test.
    QVERIFY(phoneControl(QStringLiteral("reset")));
    // The phone serves files only to a PC that has shaken hands, on the LAN and through the relay.
    QCOMPARE(NoxPhoneHandshake::connectLan(m_phone.url(QStringLiteral("http"))), 0);
    QCOMPARE(NoxPhoneHandshake::connectRelay(kOwner, kPhoneId, 2), 0);
    // set-transfer with no arguments puts transfers back to normal behaviour, undoing stalls set
    // by earlier tests.
    QVERIFY(phoneControl(QStringLiteral("set-transfer"), {}));
    m_connected = true;
    m_local = true;
    // The counter lives across tests, giving pc1, pc2, ... so no test finds an earlier test's
    // backup in its own folder.
    static int round = 0;
    m_base = m_dir.path() + QStringLiteral("/pc%1").arg(++round);
    // removeRecursively also returns true when the folder doesn't exist, so the first run passes.
    QVERIFY(QDir(m_storage + QStringLiteral("/albums")).removeRecursively());
    m_photos.clear();
    // 700 KiB, well above the 200000-byte cut in interruptedPhotoResumes, so that test can stall
    // this photo midway.
    m_photos.insert(QStringLiteral("Camera/big.jpg"), content(700 * 1024, 1));
    m_photos.insert(QStringLiteral("Camera/IMG.jpg"), content(5000, 2));
    m_photos.insert(QStringLiteral("Camera/clip.mp4"), content(9000, 3));
    m_photos.insert(QStringLiteral("Trip/IMG.jpg"), content(7000, 4));
    m_photos.insert(QStringLiteral("Trip/README"), content(300, 5)); // no suffix: not a photo
    for (auto it = m_photos.cbegin(); it != m_photos.cend(); ++it)
        writeFile(m_storage + QStringLiteral("/albums/") + it.key(), it.value());
    // README is written to the phone but then dropped from the expectations, since the backup must
    // leave it out.
    m_photos.remove(QStringLiteral("Trip/README"));
    // Clearing the journal here makes request counts in each test start from zero.
    QVERIFY(m_phone.clearJournal());
}

NoxBaseFacility TestNoxBackupOperator::device() const
{
    NoxBaseFacility phone(kOwner, 1, 2, kPhoneId, QStringLiteral("Phone 1"), QStringLiteral("127.0.0.1"));
    phone.setIsLocal(m_local);
    // The url is set only for a LAN route; through the relay the facility carries no url.
    phone.setUrl(m_local ? m_phone.url(QStringLiteral("http")) : QString());
    return phone;
}

// Builds the second phone's facility, using the same route rules as device().
NoxBaseFacility TestNoxBackupOperator::target() const
{
    NoxBaseFacility phone(kOwner, 1, 2, kTargetId, QStringLiteral("Phone 2"), QStringLiteral("127.0.0.1"));
    phone.setIsLocal(m_local);
    phone.setUrl(m_local ? m_target.url(QStringLiteral("http")) : QString());
    return phone;
}

// Empties the albums folder and recreates it, so verifyTargetHoldsAlbums sees only what a transfer
// put there.
void TestNoxBackupOperator::readyTarget()
{
    QCOMPARE(m_target.control(QStringLiteral("reset")).value(QStringLiteral("code")).toInt(-1), 0);
    QCOMPARE(NoxPhoneHandshake::connectLan(m_target.url(QStringLiteral("http"))), 0);
    QCOMPARE(NoxPhoneHandshake::connectRelay(kOwner, kTargetId, 2), 0);
    QVERIFY(QDir(m_targetStorage + QStringLiteral("/albums")).removeRecursively());
    QVERIFY(QDir().mkpath(m_targetStorage + QStringLiteral("/albums")));
    QVERIFY(m_target.clearJournal());
}

QList<QJsonObject> TestNoxBackupOperator::targetRequests(const QString& path)
{
    QList<QJsonObject> found;
    for (const QJsonObject& entry : m_target.journal()) {
        if (entry.value(QStringLiteral("path")).toString() == path)
            found << entry;
    }
    return found;
}

void TestNoxBackupOperator::verifyTargetHoldsAlbums()
{
    const QString albums = m_targetStorage + QStringLiteral("/albums/");
    // The count check catches extra files. Each key then maps to the same "<album>/<name>" path,
    // so album titles must become folder names on the target.
    QCOMPARE(filesBelow(albums).size(), m_photos.size());
    for (auto it = m_photos.cbegin(); it != m_photos.cend(); ++it)
        QVERIFY2(readAll(albums + it.key()) == it.value(), qPrintable(it.key()));
}

bool TestNoxBackupOperator::phoneControl(const QString& command, const QJsonObject& args)
{
    return m_phone.control(command, args).value(QStringLiteral("code")).toInt(-1) == 0;
}

QList<QJsonObject> TestNoxBackupOperator::requests(const QString& path)
{
    QList<QJsonObject> found;
    for (const QJsonObject& entry : m_phone.journal()) {
        if (entry.value(QStringLiteral("path")).toString() == path)
            found << entry;
    }
    return found;
}

// The spy exists before startBackup, so a finish signal emitted at once is still caught. On a
// start failure (an id below kFirstTaskId) or after 20 s with no finish, it returns an empty list,
// which fails the callers' size checks.
QList<QVariant> TestNoxBackupOperator::backup()
{
    QSignalSpy finished(m_operator, &NoxBackupOperator::backupTaskFinished);
    const int id = m_operator->startBackup(device(), m_base);
    if (id < NoxBackupOperator::kFirstTaskId || !finished.wait(20000))
        return {};
    // Only the first emission is returned; callers compare it to the four-argument form.
    return finished.first();
}

// Matches files by content, not name, since PC names can differ from phone names, as in IMG_1.jpg.
// removeOne lets each phone photo match at most one file, and with the count check that makes the
// match one-to-one.
void TestNoxBackupOperator::verifyIdentical()
{
    const QStringList local = filesBelow(photoFolder());
    QCOMPARE(local.size(), m_photos.size());
    QList<QByteArray> expected = m_photos.values();
    for (const QString& path : local) {
        const QByteArray bytes = readAll(path);
        QVERIFY2(expected.removeOne(bytes), qPrintable(path + QStringLiteral(" differs from every phone photo")));
    }
}

void TestNoxBackupOperator::backupAlbums_data()
{
    // The albums list form is passed to the phone through set-transfer. Only the LAN route is
    // paired with the "ids" form.
    QTest::addColumn<QString>("listForm");
    QTest::addColumn<bool>("local");
    QTest::newRow("LAN, albums list photo objects") << QStringLiteral("objects") << true;
    QTest::newRow("LAN, albums list photo ids") << QStringLiteral("ids") << true;
    QTest::newRow("relay, albums list photo objects") << QStringLiteral("objects") << false;
}

void TestNoxBackupOperator::backupAlbums()
{
    QFETCH(QString, listForm);
    QFETCH(bool, local);
    m_local = local;
    // Cleared so the relayed count below covers this backup only.
    QVERIFY(m_cloud.peer.clearJournal());
    QVERIFY(phoneControl(QStringLiteral("set-transfer"), {{"albumListForm", listForm}}));
    QSignalSpy inserted(m_operator, &NoxBackupOperator::backupRecordInserted);
    QSignalSpy states(m_operator, &NoxBackupOperator::updateBackupTaskState);

    const QList<QVariant> end = backup();
    QCOMPARE(end.size(), 4);
    QCOMPARE(end.at(0).toString(), kPhoneId);
    // Index 2 is the photo count. Index 3 is 0 here but 6 in fiveFailuresInARowEndTheBackup, where
    // lastBackup reports 6 not backed up.
    QCOMPARE(end.at(2).toInt(), 4);
    QCOMPARE(end.at(3).toInt(), 0);
    verifyIdentical();
    // Two photos named IMG.jpg: the second gets a number.
    QVERIFY(QFile::exists(photoFolder() + QStringLiteral("/IMG.jpg")));
    QVERIFY(QFile::exists(photoFolder() + QStringLiteral("/IMG_1.jpg")));
    // Through the relay when the phone is not on the LAN: four photos and the video's
    // thumbnail, which the relay tells apart by "cmd".
    int relayed = 0;
    for (const QJsonObject& entry : m_cloud.peer.journal())
        relayed += entry.value(QStringLiteral("path")).toString().endsWith(QLatin1String("backup/photo/download"));
    // Worked numbers: four photos plus the video's thumbnail make 5 relayed downloads; on the LAN
    // the cloud sees none.
    QCOMPARE(relayed, local ? 0 : 5);
    // Four state updates for the four photos; the first carries 4 at index 3 and the last carries
    // 1.
    QCOMPARE(states.size(), 4);
    QCOMPARE(states.first().at(3).toInt(), 4); // wait
    QCOMPARE(states.last().at(3).toInt(), 1);
    for (const QJsonObject& entry : requests(QStringLiteral("/backup/photo/download")))
        QVERIFY(entry.value(QStringLiteral("json")).toObject().value(QStringLiteral("fileId")).toString().size() == 16);

    QList<NoxBackupAlbumInfo> albums;
    // With true, the list has three entries: the all-photos album holding all four ids first, then
    // Camera and Trip. With false, as in the export test, it has two.
    m_operator->readAlbums(kPhoneId, photoFolder(), albums, true);
    QCOMPARE(albums.size(), 3);
    QCOMPARE(albums.first().id, NoxPhotoDatabase::kAllAlbumId);
    QCOMPARE(albums.first().photoIds.size(), 4);

    // The lowercase id still finds the record.
    NoxBackupOperator::LastBackup last = m_operator->lastBackup(kPhoneId.toLower());
    QCOMPARE(last.photoFolder, photoFolder());
    QCOMPARE(last.total, 4);
    QVERIFY(last.lastTime > 0);

    // A second backup finds everything and replaces the history record.
    QVERIFY(m_phone.clearJournal());
    const QList<QVariant> again = backup();
    QCOMPARE(again.size(), 4);
    QCOMPARE(again.at(2).toInt(), 4);
    QCOMPARE(again.at(3).toInt(), 0);
    // The second run downloads nothing because every photo is already in the folder.
    QVERIFY(requests(QStringLiteral("/backup/photo/download")).isEmpty());
    // One insertion signal per backup, yet the history below keeps a single record for the phone.
    QCOMPARE(inserted.size(), 2);
    QList<NoxBackupHistRec> history;
    m_operator->history(kOwner, history);
    int mine = 0;
    for (const NoxBackupHistRec& rec : history)
        mine += rec.deviceId == kPhoneId ? 1 : 0;
    QCOMPARE(mine, 1);
    // And so does the file, read again.
    int stored = 0;
    for (const NoxBackupHistRec& rec : NoxBackupHistRec::readFile(NoxBackupOperator::historyPath()))
        stored += rec.deviceId == kPhoneId ? 1 : 0;
    QCOMPARE(stored, 1);
}

void TestNoxBackupOperator::interruptedPhotoResumes_data()
{
    QTest::addColumn<bool>("linkDrops");
    QTest::newRow("paused by the user") << false;
    QTest::newRow("phone's link drops") << true;
}

void TestNoxBackupOperator::interruptedPhotoResumes()
{
    QFETCH(bool, linkDrops);
    // The phone stalls Camera/big.jpg after 200000 bytes. kFileBuffer is the slack allowed for
    // bytes the client still holds in memory, so polling succeeds once the partial file reaches
    // 200000-16384 = 183616 bytes.
    constexpr int kCut = 200000;
    constexpr int kFileBuffer = 16384;
    // The 20 s stall outlasts the 10 s poll below, so the download is still held when the test
    // pauses it.
    QVERIFY(phoneControl(QStringLiteral("set-transfer"), {{"stallAfterBytes", kCut}, {"stallMs", 20000}}));
    QSignalSpy paused(m_operator, &NoxBackupOperator::backupTaskPause);
    QSignalSpy finished(m_operator, &NoxBackupOperator::backupTaskFinished);
    QVERIFY(m_operator->startBackup(device(), m_base) >= NoxBackupOperator::kFirstTaskId);

    const QString bigId = photoId(QStringLiteral("Camera"), QStringLiteral("big.jpg"));
    const QString dbDir = NoxBackupPaths::databaseDir(kPhoneId, photoFolder());
    QString partial;
    // Polls the photo database for big.jpg's resume row. That row's path plus the download suffix
    // names the partial file, which the later checks reuse.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            NoxBackupPhotoInfo row;
            if (!NoxPhotoDatabase::readResumeData(dbDir, bigId, row))
                return false;
            partial = row.path + QLatin1String(NoxClientHelper::kDownloadSuffix);
            // The client's file buffer may still hold the last pieces.
            return QFileInfo(partial).size() >= kCut - kFileBuffer;
        }(),
        10000);
    int total = 0;
    int wait = 0;
    // Returns the running group's id and fills the total and waiting counts.
    const int group = m_operator->backupProgress(kPhoneId, &total, &wait);
    QVERIFY(group >= NoxBackupOperator::kFirstTaskId);
    QCOMPARE(total, 4);
    // The two rows pause in different ways. A link drop makes the route lookup fail and pauses by
    // the lowercase device id; a user pause uses the group id.
    if (linkDrops) {
        m_connected = false;
        m_operator->pauseBackupOfDevice(kPhoneId.toLower());
    } else {
        m_operator->pauseBackup(group);
    }
    QCOMPARE(paused.size(), 1);
    QCOMPARE(paused.first().at(0).toString(), kPhoneId);
    // Once paused, the phone has no running backup, which backupProgress reports as -1.
    QCOMPARE(m_operator->backupProgress(kPhoneId, &total, &wait), -1);
    QVERIFY(finished.isEmpty());
    // What came stays for the next backup.
    QTRY_COMPARE(QFileInfo(partial).size(), qint64(kCut));

    // Removes the stall and restores the link before the second run.
    QVERIFY(phoneControl(QStringLiteral("set-transfer"), {}));
    m_connected = true;
    const QList<QVariant> end = backup();
    QCOMPARE(end.size(), 4);
    QCOMPARE(end.at(3).toInt(), 0);
    verifyIdentical();
    // The partial file is gone once the photo is complete.
    QVERIFY(!QFile::exists(partial));

    // The interrupted photo continued from what was held, into the same file; photos that
    // had finished were not asked for again.
    QMap<QString, int> asked;
    QList<qint64> bigReads;
    for (const QJsonObject& entry : requests(QStringLiteral("/backup/photo/download"))) {
        const QJsonObject body = entry.value(QStringLiteral("json")).toObject();
        const QString id = body.value(QStringLiteral("fileId")).toString();
        ++asked[id];
        if (id == bigId)
            bigReads << qint64(body.value(QStringLiteral("haveRead")).toDouble());
    }
    // The journal holds both runs, so big.jpg was asked twice, and the second request resumed at
    // haveRead 200000.
    QCOMPARE(bigReads.size(), 2);
    QCOMPARE(bigReads.last(), qint64(kCut));
    // Every other photo was asked for only once across both runs.
    for (auto it = asked.cbegin(); it != asked.cend(); ++it)
        QVERIFY2(it.key() == bigId || it.value() == 1, qPrintable(it.key()));
    NoxBackupPhotoInfo row;
    QVERIFY(NoxPhotoDatabase::readResumeData(dbDir, bigId, row));
    // The resumed photo kept the path recorded before the pause.
    QCOMPARE(row.path + QLatin1String(NoxClientHelper::kDownloadSuffix), partial);
    QCOMPARE(readAll(row.path), m_photos.value(QStringLiteral("Camera/big.jpg")));
}

void TestNoxBackupOperator::phoneWithoutPhotosAndExplore()
{
    // Leaves the phone with an empty albums folder.
    QVERIFY(QDir(m_storage + QStringLiteral("/albums")).removeRecursively());
    QVERIFY(QDir().mkpath(m_storage + QStringLiteral("/albums")));
    QSignalSpy inserted(m_operator, &NoxBackupOperator::backupRecordInserted);
    // Both runs finish with zero photos and zero failures, yet each still creates the database and
    // records a backup.
    for (int run = 0; run < 2; ++run) {
        const QList<QVariant> end = backup();
        QCOMPARE(end.size(), 4);
        QCOMPARE(end.at(2).toInt(), 0);
        QCOMPARE(end.at(3).toInt(), 0);
    }
    QVERIFY(QFile::exists(NoxBackupPaths::databaseFile(NoxBackupPaths::databaseDir(kPhoneId, photoFolder()))));
    QCOMPARE(inserted.size(), 2);
    QCOMPARE(m_operator->lastBackup(kPhoneId).photoFolder, photoFolder());
    QVERIFY(m_operator->hasHistory());

    // The record shows its folder while the folder is there, and goes with it.
    QSignalSpy explore(m_operator, &NoxBackupOperator::backupRecordExplore);
    QSignalSpy removed(m_operator, &NoxBackupOperator::backupRecordRemoved);
    // Succeeds and signals explore while the photo folder exists.
    QVERIFY(m_operator->exploreBackup(kPhoneId));
    QCOMPARE(explore.size(), 1);
    QVERIFY(QDir(photoFolder()).removeRecursively());
    // Once the folder is gone, exploreBackup fails, signals removal and drops the record. After
    // that, lastBackup reports lastTime -1 and the history file no longer lists the phone.
    QVERIFY(!m_operator->exploreBackup(kPhoneId));
    QCOMPARE(removed.size(), 1);
    QCOMPARE(removed.first().at(0).toString(), kPhoneId);
    QCOMPARE(m_operator->lastBackup(kPhoneId).lastTime, qint64(-1));
    for (const NoxBackupHistRec& rec : NoxBackupHistRec::readFile(NoxBackupOperator::historyPath()))
        QVERIFY(rec.deviceId != kPhoneId);
    QList<NoxBackupHistRec> none;
    m_operator->history(0, none);
    QVERIFY(none.isEmpty());
}

void TestNoxBackupOperator::fiveFailuresInARowEndTheBackup_data()
{
    QTest::addColumn<bool>("linkGone");
    QTest::newRow("downloads fail") << false;
    QTest::newRow("link gone after the list") << true;
}

void TestNoxBackupOperator::fiveFailuresInARowEndTheBackup()
{
    QFETCH(bool, linkGone);
    // Two extra photos bring the total to six, one more than the failure limit.
    for (int i = 0; i < 2; ++i)
        writeFile(m_storage + QStringLiteral("/albums/Trip/more%1.jpg").arg(i), content(100, 10 + i));
    // In the "missing" mode every download fails. In the other row downloads answer normally, but
    // the route lookup then reports the phone as gone.
    QVERIFY(phoneControl(QStringLiteral("set-endpoint"),
                         {{"path", "/backup/photo/download"}, {"mode", linkGone ? "normal" : "missing"}}));
    QSignalSpy states(m_operator, &NoxBackupOperator::updateBackupTaskState);
    QSignalSpy finished(m_operator, &NoxBackupOperator::backupTaskFinished);
    if (linkGone)
        m_connected = false; // the list is asked with the device's own route
    QVERIFY(m_operator->startBackup(device(), m_base) >= NoxBackupOperator::kFirstTaskId);
    QVERIFY(finished.wait(20000));
    // Six photos: five failures in a row stop it, the sixth is never tried.
    QCOMPARE(states.size(), 5);
    // Both indexes are 6: the untried sixth photo counts as not backed up as well.
    QCOMPARE(finished.first().at(2).toInt(), 6);
    QCOMPARE(finished.first().at(3).toInt(), 6);
    QCOMPARE(m_operator->lastBackup(kPhoneId).notBackedUp, 6);
}

void TestNoxBackupOperator::notSupportedAndTimeout_data()
{
    // Sets the getAllPhotos endpoint's behaviour, which makes the list request fail in a given
    // way.
    QTest::addColumn<QJsonObject>("endpoint");
    QTest::addColumn<bool>("notSupported");
    QTest::newRow("older app") << QJsonObject{{"mode", "missing"}} << true;
    QTest::newRow("version error") << QJsonObject{{"mode", "refuse"}, {"code", 20000}} << true;
}

void TestNoxBackupOperator::notSupportedAndTimeout()
{
    QFETCH(QJsonObject, endpoint);
    QFETCH(bool, notSupported);
    endpoint.insert(QStringLiteral("path"), QStringLiteral("/backup/photo/getAllPhotos"));
    QVERIFY(phoneControl(QStringLiteral("set-endpoint"), endpoint));
    QSignalSpy unsupported(m_operator, &NoxBackupOperator::backupTaskNotSupport);
    QSignalSpy finished(m_operator, &NoxBackupOperator::backupTaskFinished);
    m_operator->startBackup(device(), m_base);
    // Both rows expect the not-supported signal within 5 s, and no finish signal in either case.
    QVERIFY(unsupported.wait(5000) == notSupported);
    QVERIFY(finished.isEmpty());
}

void TestNoxBackupOperator::newPhotoNames_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    // Worked cases: with IMG.jpg and IMG_1.jpg taken, the next free name is IMG_2.jpg. A partial
    // download of IMG.jpg also reserves that name. The number goes before the last suffix only, as
    // in a.b.jpg becoming a.b_1.jpg.
    QTest::newRow("free") << QStringList() << "IMG.jpg"
                          << "IMG.jpg";
    QTest::newRow("taken once") << QStringList{"IMG.jpg"} << "IMG.jpg"
                                << "IMG_1.jpg";
    QTest::newRow("taken twice") << QStringList{"IMG.jpg", "IMG_1.jpg"} << "IMG.jpg"
                                 << "IMG_2.jpg";
    QTest::newRow("no suffix") << QStringList{"README"} << "README"
                               << "README_1";
    QTest::newRow("partial download of another photo") << QStringList{"IMG.jpg.NoxDiskDownload"} << "IMG.jpg"
                                                       << "IMG_1.jpg";
    QTest::newRow("two dots") << QStringList{"a.b.jpg"} << "a.b.jpg"
                              << "a.b_1.jpg";
}

void TestNoxBackupOperator::newPhotoNames()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, name);
    QFETCH(QString, expected);
    // Each row gets its own folder, named by the data tag, so rows don't see each other's files.
    const QString folder = m_dir.path() + QStringLiteral("/names/") + QTest::currentDataTag();
    for (const QString& file : existing)
        writeFile(folder + QLatin1Char('/') + file, "x");
    QCOMPARE(NoxBackupOperator::newPhotoPath(folder, name), folder + QLatin1Char('/') + expected);
}

void TestNoxBackupOperator::hostileNamesStayInside_data()
{
    // Names with parent steps, absolute paths, backslashes, a drive letter, an embedded NUL, an
    // empty string and ".".
    QTest::addColumn<QString>("name");
    QTest::newRow("parent") << "..";
    QTest::newRow("up and out") << "../../evil.jpg";
    QTest::newRow("absolute") << "/etc/passwd";
    QTest::newRow("backslashes") << "..\\..\\evil.jpg";
    QTest::newRow("drive") << "C:\\evil.jpg";
    QTest::newRow("NUL") << QStringLiteral("a") + QChar(0) + QStringLiteral("/../b.jpg");
    QTest::newRow("empty") << "";
    QTest::newRow("dot") << ".";
}

void TestNoxBackupOperator::hostileNamesStayInside()
{
    QFETCH(QString, name);
    const QString folder = m_dir.path() + QStringLiteral("/hostile/photos");
    QVERIFY(QDir().mkpath(folder));
    const QString path = NoxBackupOperator::newPhotoPath(folder, name);
    // The path must lie inside the folder, and its parent must be exactly that folder, so a name
    // can't add subfolders either.
    QVERIFY2(NoxBackupPaths::isInside(path, folder), qPrintable(path));
    QCOMPARE(QFileInfo(path).absolutePath(), QFileInfo(folder).absoluteFilePath());
}

void TestNoxBackupOperator::transferUploadsAndSkipsMissing()
{
    // Backs up first so the transfer has a photo folder to read.
    QCOMPARE(backup().value(3).toInt(), 0);
    // One backed-up photo went missing on the PC: the target is told to skip it.
    const QString missing = photoFolder() + QStringLiteral("/IMG_1.jpg");
    QVERIFY(QFile::remove(missing));
    QVERIFY(m_phone.clearJournal());

    QSignalSpy started(m_operator, &NoxBackupOperator::transferTaskStart);
    QSignalSpy finished(m_operator, &NoxBackupOperator::transferTaskFinished);
    QSignalSpy failed(m_operator, &NoxBackupOperator::transferTaskFailed);
    // The transfer goes back to the same phone, so the request journal shows both the request and
    // the uploads.
    const int id = m_operator->startTransfer(kPhoneId, photoFolder(), device());
    QVERIFY(id >= NoxBackupOperator::kFirstTaskId);
    QVERIFY(finished.wait(20000));
    QVERIFY(failed.isEmpty());
    QCOMPARE(started.size(), 1);
    // Index 1 of the start signal is the group id that the finish signal repeats.
    const int groupId = started.first().at(1).toInt();
    QCOMPARE(finished.first().at(0).toInt(), groupId);
    QCOMPARE(finished.first().at(1).toInt(), 3); // the photos whose files remain (readPhotos)
    QCOMPARE(finished.first().at(3).toInt(), 0);

    const QList<QJsonObject> transfer = requests(QStringLiteral("/backup/photo/transfer"));
    QCOMPARE(transfer.size(), 1);
    const QJsonObject body = transfer.first().value(QStringLiteral("json")).toObject();
    QCOMPARE(body.value(QStringLiteral("fromDeviceId")).toString(), kPhoneId);
    QCOMPARE(body.value(QStringLiteral("collections")).toArray().size(), 2);
    // Both albums are listed, but only the three photos whose files remain are sent.
    QCOMPARE(body.value(QStringLiteral("files")).toArray().size(), 3);
    QCOMPARE(requests(QStringLiteral("/backup/photo/askPhoto")).size(), 3);
    // One askPhoto per photo, and at least one upload each, every upload starting at offset 0.
    QCOMPARE(requests(QStringLiteral("/backup/photo/upload")).size() >= 3, true);
    for (const QJsonObject& upload : requests(QStringLiteral("/backup/photo/upload")))
        QCOMPARE(NoxPeerProcess::header(upload, QStringLiteral("offset")), QStringLiteral("0"));
    // transferEnd can land after the finish signal, so it is polled.
    QTRY_COMPARE(requests(QStringLiteral("/backup/photo/transferEnd")).size(), 1);
}

void TestNoxBackupOperator::transferAnswers_data()
{
    QTest::addColumn<QJsonObject>("endpoint");
    QTest::addColumn<QString>("outcome");
    // Each row sets how the transfer endpoint answers and names the one signal that must follow.
    QTest::newRow("older app") << QJsonObject{{"mode", "missing"}} << "notSupport";
    QTest::newRow("version error") << QJsonObject{{"mode", "refuse"}, {"code", 20000}} << "notSupport";
    QTest::newRow("refused") << QJsonObject{{"mode", "refuse"}, {"code", 100}} << "refuse";
    QTest::newRow("needs nothing") << QJsonObject{{"mode", "json"}, {"body", QJsonObject{{"code", 0}}}} << "finished";
    // A need list holding only an empty fileId and a bare number still ends as finished, with
    // nothing started.
    QTest::newRow("needs only nameless ids")
        << QJsonObject{{"mode", "json"},
                       {"body", QJsonObject{{"code", 0}, {"need", QJsonArray{QJsonObject{{"fileId", ""}}, 7}}}}}
        << "finished";
}

void TestNoxBackupOperator::transferAnswers()
{
    QFETCH(QJsonObject, endpoint);
    QFETCH(QString, outcome);
    // A finished backup gives the transfer a photo folder.
    QCOMPARE(backup().value(3).toInt(), 0);
    endpoint.insert(QStringLiteral("path"), QStringLiteral("/backup/photo/transfer"));
    QVERIFY(phoneControl(QStringLiteral("set-endpoint"), endpoint));
    QSignalSpy notSupport(m_operator, &NoxBackupOperator::transferTaskNotSupport);
    QSignalSpy refuse(m_operator, &NoxBackupOperator::transferTaskRefuse);
    QSignalSpy finished(m_operator, &NoxBackupOperator::transferTaskFinished);
    QSignalSpy started(m_operator, &NoxBackupOperator::transferTaskStart);
    const int id = m_operator->startTransfer(kPhoneId, photoFolder(), device());
    // Picks the spy for the expected outcome. Exactly one of the three may fire, its first
    // argument is the task id, and no transfer group starts.
    QSignalSpy& expected = outcome == QLatin1String("notSupport") ? notSupport
                           : outcome == QLatin1String("refuse")   ? refuse
                                                                  : finished;
    QVERIFY(expected.wait(5000));
    QCOMPARE(expected.first().first().toInt(), id);
    QCOMPARE(notSupport.size() + refuse.size() + finished.size(), 1);
    QVERIFY(started.isEmpty());

    // Not connected: nothing is asked.
    m_connected = false;
    QCOMPARE(m_operator->startTransfer(kPhoneId, photoFolder(), device()), -1);
}

void TestNoxBackupOperator::stoppedTransferRequestIsQuiet()
{
    QCOMPARE(backup().value(3).toInt(), 0);
    // The phone holds its answer to the transfer request for 3 s.
    QVERIFY(phoneControl(QStringLiteral("set-endpoint"),
                         {{"path", "/backup/photo/transfer"}, {"mode", "normal"}, {"delayMs", 3000}}));
    QVERIFY(m_phone.clearJournal());
    QSignalSpy started(m_operator, &NoxBackupOperator::transferTaskStart);
    QSignalSpy refuse(m_operator, &NoxBackupOperator::transferTaskRefuse);
    QSignalSpy timeout(m_operator, &NoxBackupOperator::transferTaskTimeout);
    const int id = m_operator->startTransfer(kPhoneId, photoFolder(), device());
    // Stops the task only after the phone has logged the request, then expects a transferEnd to
    // reach the phone.
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/backup/photo/transfer")), 5000));
    m_operator->stopTransfer(id);
    QVERIFY(m_phone.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/backup/photo/transferEnd")), 5000));
    // The phone's late answer starts nothing.
    QVERIFY(!started.wait(4000));
    QVERIFY(refuse.isEmpty());
    QVERIFY(timeout.isEmpty());
}

void TestNoxBackupOperator::transferToAnotherPhone_data()
{
    QTest::addColumn<bool>("local");
    QTest::newRow("LAN") << true;
    QTest::newRow("relay") << false;
}

// readyTarget and the backup run before m_local changes, so the backup always uses the LAN and
// only the transfer's route varies.
void TestNoxBackupOperator::transferToAnotherPhone()
{
    QFETCH(bool, local);
    readyTarget();
    QCOMPARE(backup().value(3).toInt(), 0);
    m_local = local;
    QVERIFY(m_phone.clearJournal());
    QVERIFY(m_cloud.peer.clearJournal());
    QSignalSpy started(m_operator, &NoxBackupOperator::transferTaskStart);
    QSignalSpy finished(m_operator, &NoxBackupOperator::transferTaskFinished);
    QSignalSpy failed(m_operator, &NoxBackupOperator::transferTaskFailed);
    QSignalSpy timeout(m_operator, &NoxBackupOperator::transferTaskTimeout);
    QSignalSpy refuse(m_operator, &NoxBackupOperator::transferTaskRefuse);

    const int id = m_operator->startTransfer(kPhoneId, photoFolder(), target());
    QVERIFY(id >= NoxBackupOperator::kFirstTaskId);
    QVERIFY(finished.wait(20000));
    QCOMPARE(failed.size() + timeout.size() + refuse.size(), 0);
    QCOMPARE(started.size(), 1);
    // The start signal carries the task id, the group id and the photo count.
    QCOMPARE(started.first().at(0).toInt(), id);
    QCOMPARE(started.first().at(2).toInt(), 4);
    const QList<QVariant> end = finished.first();
    QCOMPARE(end.at(0).toInt(), started.first().at(1).toInt());
    QCOMPARE(end.at(1).toInt(), 4); // total
    QCOMPARE(end.at(2).toInt(), 0); // waiting
    QCOMPARE(end.at(3).toInt(), 0); // failed
    QCOMPARE(end.at(4).toInt(), 0); // skipped
    verifyTargetHoldsAlbums();

    // The target heard the whole exchange, every request naming the first phone as the
    // source; consecutive uploads of one photo count once.
    QTRY_COMPARE(targetRequests(QStringLiteral("/backup/photo/transferEnd")).size(), 1);
    QStringList sequence;
    for (const QJsonObject& entry : m_target.journal()) {
        const QString path = entry.value(QStringLiteral("path")).toString();
        if (!path.startsWith(QLatin1String("/backup/photo/")))
            continue;
        const QString step = path.mid(int(qstrlen("/backup/photo/")));
        // Only consecutive uploads merge, so one photo split over several upload requests counts
        // as one step.
        if (sequence.isEmpty() || sequence.last() != step || step != QLatin1String("upload"))
            sequence << step;
        const QString from = step == QLatin1String("upload")
                                 ? NoxPeerProcess::header(entry, QStringLiteral("fromDeviceId"))
                                 : entry.value(QStringLiteral("json")).toObject().value("fromDeviceId").toString();
        QVERIFY2(from == kPhoneId, qPrintable(step + QStringLiteral(": ") + from));
    }
    const QStringList photoSteps{QStringLiteral("askPhoto"), QStringLiteral("upload")};
    QCOMPARE(sequence, QStringList{QStringLiteral("transfer")} + photoSteps + photoSteps + photoSteps + photoSteps +
                           QStringList{QStringLiteral("transferEnd")});
    const QJsonObject request =
        targetRequests(QStringLiteral("/backup/photo/transfer")).first().value(QStringLiteral("json")).toObject();
    QCOMPARE(request.value(QStringLiteral("fromDeviceType")).toInt(), 2);
    QCOMPARE(request.value(QStringLiteral("files")).toArray().size(), 4);
    QStringList titles;
    for (const QJsonValue& album : request.value(QStringLiteral("collections")).toArray())
        titles << album.toObject().value(QStringLiteral("title")).toString();
    titles.sort();
    QCOMPARE(titles, (QStringList{QStringLiteral("Camera"), QStringLiteral("Trip")}));
    const QJsonObject endBody =
        targetRequests(QStringLiteral("/backup/photo/transferEnd")).first().value(QStringLiteral("json")).toObject();
    // The end message has type kTransferEnded, unlike the type 0 that transferTimeout says a user
    // stop sends.
    QCOMPARE(endBody.value(QStringLiteral("type")).toInt(), NoxBackupOperator::kTransferEnded);
    // The source phone is not asked anything, and the relay carried the uploads only when
    // the target was away from the LAN.
    for (const QJsonObject& entry : m_phone.journal())
        QVERIFY2(!entry.value(QStringLiteral("path")).toString().startsWith(QLatin1String("/backup/photo/")),
                 qPrintable(entry.value(QStringLiteral("path")).toString()));
    int relayed = 0;
    for (const QJsonObject& entry : m_cloud.peer.journal())
        relayed += entry.value(QStringLiteral("path")).toString().endsWith(QLatin1String("backup/photo/upload"));
    // Over the relay, at least one upload per photo passes through the cloud; on the LAN, none do.
    QCOMPARE(relayed >= 4, !local);
    QCOMPARE(relayed == 0, local);

    // Sent again: the target needs nothing more, and nothing is uploaded.
    QVERIFY(m_target.clearJournal());
    started.clear();
    finished.clear();
    // The target already holds everything, so the second run finishes with a count of 0, never
    // starts a group and sends only the transfer request.
    const int again = m_operator->startTransfer(kPhoneId, photoFolder(), target());
    QVERIFY(again >= NoxBackupOperator::kFirstTaskId);
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().at(0).toInt(), again);
    QCOMPARE(finished.first().at(1).toInt(), 0);
    QVERIFY(started.isEmpty());
    QCOMPARE(failed.size() + timeout.size() + refuse.size(), 0);
    QCOMPARE(targetRequests(QStringLiteral("/backup/photo/transfer")).size(), 1);
    QVERIFY(targetRequests(QStringLiteral("/backup/photo/askPhoto")).isEmpty());
    QVERIFY(targetRequests(QStringLiteral("/backup/photo/upload")).isEmpty());
    verifyTargetHoldsAlbums();
}

void TestNoxBackupOperator::transferTimeout_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("transfer request") << "/backup/photo/transfer";
    QTest::newRow("upload") << "/backup/photo/upload";
}

void TestNoxBackupOperator::transferTimeout()
{
    QFETCH(QString, path);
    // One row delays the transfer request and the other delays the upload; which one decides the
    // branch below.
    const bool uploadLate = path.endsWith(QLatin1String("upload"));
    readyTarget();
    // One photo, so that one late upload ends the transfer.
    QVERIFY(QDir(m_storage + QStringLiteral("/albums")).removeRecursively());
    m_photos.clear();
    m_photos.insert(QStringLiteral("Trip/IMG.jpg"), content(7000, 4));
    writeFile(m_storage + QStringLiteral("/albums/Trip/IMG.jpg"), m_photos.first());
    QCOMPARE(backup().value(3).toInt(), 0);

    // The target answers well after the client stopped waiting.
    constexpr int kLateMs = int(NoxClientHelper::kRequestTimeoutMs) + 4000;
    QCOMPARE(
        m_target.control(QStringLiteral("set-endpoint"), {{"path", path}, {"mode", "normal"}, {"delayMs", kLateMs}})
            .value(QStringLiteral("code"))
            .toInt(-1),
        0);
    QSignalSpy started(m_operator, &NoxBackupOperator::transferTaskStart);
    QSignalSpy finished(m_operator, &NoxBackupOperator::transferTaskFinished);
    QSignalSpy failed(m_operator, &NoxBackupOperator::transferTaskFailed);
    QSignalSpy timeout(m_operator, &NoxBackupOperator::transferTaskTimeout);
    QSignalSpy refuse(m_operator, &NoxBackupOperator::transferTaskRefuse);
    QElapsedTimer clock;
    clock.start();
    const int id = m_operator->startTransfer(kPhoneId, photoFolder(), target());
    QVERIFY(id >= NoxBackupOperator::kFirstTaskId);
    // Collects every id that must be stopped: the task and, when a group starts, its group.
    QList<int> ended{id};
    if (uploadLate) {
        // The one upload counts as failed; the group ends and tells the target.
        QVERIFY(finished.wait(kLateMs));
        QCOMPARE(started.size(), 1);
        const QList<QVariant> end = finished.first();
        QCOMPARE(end.at(0).toInt(), started.first().at(1).toInt());
        QCOMPARE(end.at(1).toInt(), 1);
        QCOMPARE(end.at(3).toInt(), 1);
        QVERIFY(timeout.isEmpty());
        ended << end.at(0).toInt();
        QVERIFY(m_target.waitForJournal(NoxPeerProcess::pathIs(QStringLiteral("/backup/photo/transferEnd")), 5000));
    } else {
        // A late transfer request makes the task time out before any group starts.
        QVERIFY(timeout.wait(kLateMs));
        QCOMPARE(timeout.first().first().toInt(), id);
        QVERIFY(started.isEmpty());
        QVERIFY(finished.isEmpty());
    }
    // Allows one second of slack against the client's timeout.
    QVERIFY2(clock.elapsed() >= NoxClientHelper::kRequestTimeoutMs - 1000,
             qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(failed.size() + refuse.size(), 0);
    // Nothing of the timed-out transfer is left to stop: a task left behind would tell the
    // target that the user stopped it (transferEnd type 0).
    for (int taskId : qAsConst(ended))
        m_operator->stopTransfer(taskId);

    if (uploadLate) {
        // The late upload request is read once its delay is over; cut it, so that the photo
        // can only arrive through the transfer started again.
        QCOMPARE(m_target.control(QStringLiteral("set-transfer"), {{"cutAfterBytes", 0}}).value("code").toInt(-1), 0);
        QVERIFY(m_target.waitForJournal(
            [](const QJsonObject& e) { return e.value(QStringLiteral("event")) == QLatin1String("uploadReceived"); },
            kLateMs));
        QCOMPARE(m_target.control(QStringLiteral("set-transfer"), {}).value("code").toInt(-1), 0);
    }
    // Restores normal answers on the delayed path.
    QCOMPARE(
        m_target.control(QStringLiteral("set-endpoint"), {{"path", path}, {"mode", "normal"}}).value("code").toInt(-1),
        0);
    started.clear();
    finished.clear();
    QVERIFY(m_operator->startTransfer(kPhoneId, photoFolder(), target()) >= NoxBackupOperator::kFirstTaskId);
    QVERIFY(finished.wait(20000));
    QCOMPARE(started.size(), 1);
    QCOMPARE(finished.first().at(1).toInt(), 1);
    QCOMPARE(finished.first().at(3).toInt(), 0);
    QCOMPARE(failed.size() + refuse.size(), 0);
    // The timeout spy was never cleared, so its count still holds the first attempt's timeout in
    // the transfer-request row.
    QCOMPARE(timeout.size(), uploadLate ? 0 : 1);
    verifyTargetHoldsAlbums();
    QTRY_VERIFY(!targetRequests(QStringLiteral("/backup/photo/transferEnd")).isEmpty());
    // Every transferEnd the target received, from both attempts, has type kTransferEnded.
    for (const QJsonObject& entry : targetRequests(QStringLiteral("/backup/photo/transferEnd")))
        QCOMPARE(entry.value(QStringLiteral("json")).toObject().value(QStringLiteral("type")).toInt(),
                 NoxBackupOperator::kTransferEnded);
}

void TestNoxBackupOperator::exportKeepsHostileAlbumTitlesInside()
{
    QCOMPARE(backup().value(3).toInt(), 0);
    QList<NoxBackupAlbumInfo> albums;
    // With false, the list holds only the two real albums, Camera and Trip.
    m_operator->readAlbums(kPhoneId, photoFolder(), albums, false);
    QCOMPARE(albums.size(), 2);
    const QString target = m_dir.path() + QStringLiteral("/export/chosen");
    QVERIFY(QDir().mkpath(target));
    QSignalSpy progress(m_operator, &NoxBackupOperator::updatePhotoOutputProgress);
    QSignalSpy finished(m_operator, &NoxBackupOperator::photoOutputFinished);
    QSignalSpy incomplete(m_operator, &NoxBackupOperator::photoOutputIncomplete);
    // The titles given for the two albums try to leave the target folder; the four copies must
    // still land inside it.
    const int id = m_operator->exportAlbums(kPhoneId, photoFolder(), target, {albums.at(0).id, albums.at(1).id},
                                            {QStringLiteral("../../outside"), QStringLiteral("/tmp")});
    QVERIFY(id >= NoxBackupOperator::kFirstTaskId);
    QVERIFY(finished.wait(10000));
    QCOMPARE(finished.first().first().toInt(), id);
    QCOMPARE(progress.size(), 4);
    QVERIFY(incomplete.isEmpty());
    // Scans the parent "export" folder, so a copy placed next to "chosen" would fail the inside
    // check.
    const QStringList copies = filesBelow(m_dir.path() + QStringLiteral("/export"));
    QCOMPARE(copies.size(), 4);
    for (const QString& copy : copies)
        QVERIFY2(NoxBackupPaths::isInside(copy, target), qPrintable(copy));

    // Exported again into the same folder: nothing is overwritten, and the page learns it.
    const int again = m_operator->exportAlbums(kPhoneId, photoFolder(), target, {albums.at(0).id, albums.at(1).id},
                                               {QStringLiteral("../../outside"), QStringLiteral("/tmp")});
    QVERIFY(finished.wait(10000));
    // The repeat finishes but also signals incomplete with the task id, 4 and 4, since nothing is
    // overwritten.
    QCOMPARE(incomplete.size(), 1);
    QCOMPARE(incomplete.first().at(0).toInt(), again);
    QCOMPARE(incomplete.first().at(1).toInt(), 4);
    QCOMPARE(incomplete.first().at(2).toInt(), 4);
}

void TestNoxBackupOperator::thumbnailsAreQueuedOnce()
{
    const QString picture = m_dir.path() + QStringLiteral("/thumbs/p.png");
    QDir().mkpath(QFileInfo(picture).absolutePath());
    // A 64x48 source image; the thumbnail comes out at 80x80.
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(Qt::cyan);
    QVERIFY(image.save(picture, "PNG"));
    QSignalSpy generated(m_operator, &NoxBackupOperator::backupPhotoThumbnailGenerated);
    // Both calls return empty while the thumbnail is pending, yet only one job is queued.
    QVERIFY(m_operator->thumbnailOf(kPhoneId, QStringLiteral("pid-1"), picture).isEmpty());
    QVERIFY(m_operator->thumbnailOf(kPhoneId, QStringLiteral("pid-1"), picture).isEmpty());
    QVERIFY(generated.wait(5000));
    // Once generated, the same call returns the path built from thumbnailFolder, thumbnailKey and
    // ".png".
    const QString path = m_operator->thumbnailOf(kPhoneId, QStringLiteral("pid-1"), picture);
    QCOMPARE(path, NoxBackupOperator::thumbnailFolder() + NoxBackupOperator::thumbnailKey(kPhoneId, "pid-1") + ".png");
    QCOMPARE(QImage(path).size(), QSize(80, 80));
    QVERIFY(m_operator->hasPhoneThumbnail(kPhoneId, QStringLiteral("pid-1")));
    // No second signal arrives within a second, which shows the repeated request did not queue
    // another job.
    QVERIFY(!generated.wait(1000)); // queued once
}

// Runs the test class without a GUI application; the moc include supplies the Q_OBJECT code for
// this file-local class.
NOX_TEST_GUILESS_MAIN(TestNoxBackupOperator)
#include "tst_noxbackupoperator.moc"
