/*
 * Tests the per-phone SQLite database that records backed-up albums and photos, through
 * NoxPhotoDatabase's static calls, each keyed by a database directory. init builds a fresh photo
 * folder and matching database directory for every test. rows reads the file through a separate
 * connection, so the checks see what is actually stored. Only createOrOpen and migrate create the
 * database; the other calls do nothing when the file is missing. The tests cover the schema, the
 * check run before a backup, album and photo reads, deletion, export lists, resume data, migration
 * from the older binary lists, and use from another thread.
 */
#include <memory>

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include "NoxBackupPaths.h"
#include "NoxPhotoDatabase.h"
#include "NoxTestHome.h"

namespace {

using Rows = QList<QVariantList>;

// Reads the file through a connection of the test's own, as another program would.
Rows rows(const QString& databaseDir, const QString& sql)
{
    Rows result;
    const QString name = QStringLiteral("inspect");
    {
        // A connection name of its own keeps this reader apart from the connections the code under
        // test registers.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(NoxBackupPaths::databaseFile(databaseDir));
        if (db.open()) {
            QSqlQuery query(db);
            // A failed open or query gives an empty list, which the compare then reports as a
            // mismatch.
            if (query.exec(sql)) {
                while (query.next()) {
                    QVariantList row;
                    for (int i = 0; i < query.record().count(); ++i)
                        row.append(query.value(i));
                    result.append(row);
                }
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The byte count is checked as well, because the photo reads depend on file sizes, the empty
    // file included.
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
}

NoxBackupAlbumInfo album(const QString& id, const QString& title, const QStringList& photoIds, int type = 1)
{
    NoxBackupAlbumInfo info;
    info.id = id;
    info.title = title;
    info.photoIds = photoIds;
    info.type = type;
    return info;
}

NoxBackupPhotoInfo photo(const QString& id, const QString& name, const QString& path, int state,
                         const QString& checksum = QString(), int csVersion = -1)
{
    NoxBackupPhotoInfo info;
    info.id = id;
    info.name = name;
    info.path = path;
    // lastTime depends on the id's length: "p1" gives 1600000000002 and "full" gives
    // 1600000000004, values the read and migration tests expect.
    info.lastTime = 1600000000000 + id.size();
    info.checksum = checksum;
    // By default there is no checksum and csVersion is -1.
    info.csVersion = csVersion;
    info.fileState = state;
    return info;
}

QStringList idsOf(const QList<NoxBackupPhotoInfo>& photos)
{
    QStringList ids;
    for (const NoxBackupPhotoInfo& info : photos)
        ids.append(info.id);
    return ids;
}

} // namespace

class TestNoxPhotoDatabase : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void createsSchemaOnce();
    void phoneWithoutPhotosStillCreates();
    void twoBaseFoldersTwoDatabases();
    void nothingWithoutDatabase();
    void checkBeforeBackup();
    void albumsWithAll();
    void readPhotosSkipsMissingOrEmptyFiles();
    void deleteKeepsLinksAndStaysInFolder();
    void exportListAndResumeData();
    void migration();
    void migrationStopsAtBadData_data();
    void migrationStopsAtBadData();
    void otherThreadUsesItsOwnConnection();

private:
    QString m_deviceId = QStringLiteral("Phone-A1");
    std::unique_ptr<QTemporaryDir> m_base;
    QString m_folder;
    QString m_dir;
};

void TestNoxPhotoDatabase::init()
{
    // Each test gets a new temporary base and so a new photo folder. The database directory's
    // second level is the MD5 of that folder, so every test also gets a database of its own.
    m_base = std::make_unique<QTemporaryDir>();
    QVERIFY(m_base->isValid());
    m_folder = NoxBackupPaths::photoFolder(m_base->path(), QStringLiteral("测试手机"), m_deviceId);
    // m_dir lies under the test home's data folder, not under m_base, so cleanup does not remove
    // it.
    m_dir = NoxBackupPaths::databaseDir(m_deviceId, m_folder);
}

void TestNoxPhotoDatabase::cleanup()
{
    // Deleting the QTemporaryDir removes the photo folder and the files written into it.
    m_base.reset();
}

void TestNoxPhotoDatabase::createsSchemaOnce()
{
    const QList<NoxBackupAlbumInfo> albums = {album("a1", "Camera", {"p1", "p2"}, 7), album("a2", "Shots", {"p2"})};
    QVERIFY(NoxPhotoDatabase::createOrOpen(m_dir, albums));
    QVERIFY(QFileInfo::exists(m_dir + QStringLiteral(".photoInfo.db")));
    // The connection is registered under the file's path and stays.
    QVERIFY(QSqlDatabase::contains(NoxBackupPaths::databaseFile(m_dir)));

    // SQLite keeps each CREATE statement as it was given.
    const Rows schema = rows(m_dir, "SELECT name, sql FROM sqlite_master WHERE type = 'table' ORDER BY rowid");
    const Rows expected = {
        {"VERSION", "CREATE TABLE VERSION ( ID INTEGER PRIMARY KEY NOT NULL,CODE INTEGER NOT NULL UNIQUE )"},
        {"ALBUM", "CREATE TABLE ALBUM ( AID TEXT PRIMARY KEY NOT NULL UNIQUE, TITLE TEXT NOT NULL, TYPE INTEGER "
                  "NOT NULL )"},
        {"LINK", "CREATE TABLE LINK ( AID TEXT NOT NULL,PID TEXT NOT NULL,PRIMARY KEY(AID, PID) )"},
        {"PHOTO", "CREATE TABLE PHOTO ( PID TEXT PRIMARY KEY NOT NULL UNIQUE, NAME TEXT NOT NULL,PATH TEXT NOT "
                  "NULL,LASTTIME INTEGER NOT NULL,CHECKSUM TEXT,CSVERSION INTEGER NOT NULL,FILESTATE INTEGER NOT "
                  "NULL )"},
    };
    QCOMPARE(schema, expected);
    // There is one VERSION row, with ID 1 and CODE 1.
    QCOMPARE(rows(m_dir, "SELECT ID, CODE FROM VERSION"), (Rows{{1, 1}}));
    QCOMPARE(rows(m_dir, "SELECT AID, TITLE, TYPE FROM ALBUM ORDER BY AID"),
             (Rows{{"a1", "Camera", 7}, {"a2", "Shots", 1}}));

    // A second backup renames an album and adds a photo; nothing is doubled.
    QVERIFY(NoxPhotoDatabase::createOrOpen(m_dir, {album("a1", "Kamera", {"p1", "p3"}, 7)}));
    QCOMPARE(rows(m_dir, "SELECT count(*) FROM VERSION"), (Rows{{1}}));
    // a2 is not named again but keeps its row, and a1's title is replaced.
    QCOMPARE(rows(m_dir, "SELECT AID, TITLE FROM ALBUM ORDER BY AID"), (Rows{{"a1", "Kamera"}, {"a2", "Shots"}}));
    // Links only grow: p2 stays with a1 next to the new p3.
    QCOMPARE(rows(m_dir, "SELECT AID, PID FROM LINK ORDER BY AID, PID"),
             (Rows{{"a1", "p1"}, {"a1", "p2"}, {"a1", "p3"}, {"a2", "p2"}}));
}

void TestNoxPhotoDatabase::phoneWithoutPhotosStillCreates()
{
    // The directory does not exist yet, so createOrOpen has to make it.
    QVERIFY(!QFileInfo::exists(m_dir));
    QVERIFY(NoxPhotoDatabase::createOrOpen(m_dir, {}));
    QCOMPARE(rows(m_dir, "SELECT CODE FROM VERSION"), (Rows{{1}}));
    QCOMPARE(rows(m_dir, "SELECT count(*) FROM PHOTO"), (Rows{{0}}));
    QList<NoxBackupPhotoInfo> none;
    // An empty list removes nothing, so checkPhotos returns 0.
    QCOMPARE(NoxPhotoDatabase::checkPhotos(m_dir, none), 0);
}

void TestNoxPhotoDatabase::twoBaseFoldersTwoDatabases()
{
    QTemporaryDir otherBase;
    QVERIFY(otherBase.isValid());
    const QString otherFolder = NoxBackupPaths::photoFolder(otherBase.path(), QStringLiteral("测试手机"), m_deviceId);
    const QString otherDir = NoxBackupPaths::databaseDir(m_deviceId, otherFolder);
    // Same phone id, other base folder: the second-level hash differs, so each base folder has its
    // own database.
    QVERIFY(otherDir != m_dir);
    // Same phone: same first level, another second level.
    QCOMPARE(QFileInfo(QDir::cleanPath(otherDir)).path(), QFileInfo(QDir::cleanPath(m_dir)).path());

    QVERIFY(NoxPhotoDatabase::createOrOpen(m_dir, {album("a1", "Camera", {"p1"})}));
    QVERIFY(NoxPhotoDatabase::createOrOpen(otherDir, {album("b1", "Other", {"q1"})}));
    writeFile(m_folder + "/one.jpg", "1");
    NoxPhotoDatabase::savePhoto(m_dir, photo("p1", "one.jpg", m_folder + "/one.jpg", 1));

    QList<NoxBackupAlbumInfo> here;
    QList<NoxBackupAlbumInfo> there;
    NoxPhotoDatabase::readAlbums(m_dir, here, false);
    NoxPhotoDatabase::readAlbums(otherDir, there, false);
    QCOMPARE(here.size(), 1);
    QCOMPARE(here.first().id, QStringLiteral("a1"));
    QCOMPARE(there.size(), 1);
    QCOMPARE(there.first().id, QStringLiteral("b1"));
    // The photo saved through m_dir does not reach the other database.
    QCOMPARE(rows(otherDir, "SELECT count(*) FROM PHOTO"), (Rows{{0}}));
    // otherDir lies outside m_base, so the test removes it itself.
    QDir(otherDir).removeRecursively();
}

void TestNoxPhotoDatabase::nothingWithoutDatabase()
{
    writeFile(m_folder + "/keep.jpg", "x");
    // There is no database here, so savePhoto stores nothing.
    NoxPhotoDatabase::savePhoto(m_dir, photo("p1", "keep.jpg", m_folder + "/keep.jpg", 1));
    QList<NoxBackupPhotoInfo> photos = {photo("p1", "keep.jpg", QString(), -1)};
    // checkPhotos returns 0 and leaves the list and its fileState of -1 as they were.
    QCOMPARE(NoxPhotoDatabase::checkPhotos(m_dir, photos), 0);
    QCOMPARE(photos.size(), 1);
    QCOMPARE(photos.first().fileState, -1);
    QList<NoxBackupAlbumInfo> albums;
    NoxPhotoDatabase::readAlbums(m_dir, albums, true);
    QVERIFY(albums.isEmpty());
    NoxPhotoDatabase::readPhotos(m_dir, NoxPhotoDatabase::kAllAlbumId, photos);
    // readPhotos leaves the list unchanged, so the earlier entry is still there.
    QCOMPARE(photos.size(), 1);
    QList<QPair<QString, QString>> pairs;
    // A missing database makes exportList return -1, where a readable one gives 0.
    QCOMPARE(NoxPhotoDatabase::exportList(m_dir, {NoxPhotoDatabase::kAllAlbumId}, pairs), -1);
    NoxBackupPhotoInfo resume;
    QVERIFY(!NoxPhotoDatabase::readResumeData(m_dir, "p1", resume));
    // No paths are given, and the missing database makes the id list do nothing either.
    NoxPhotoDatabase::deletePhotos(m_dir, m_folder, {}, {"p1"});
    // Only creating and migrating make a database.
    QVERIFY(!QFileInfo::exists(NoxBackupPaths::databaseFile(m_dir)));
}

void TestNoxPhotoDatabase::checkBeforeBackup()
{
    QVERIFY(NoxPhotoDatabase::createOrOpen(m_dir, {}));
    const QString done = m_folder + "/done.jpg";
    const QString gone = m_folder + "/gone.jpg";
    const QString partial = m_folder + "/partial.mp4";
    writeFile(done, "jpeg");
    writeFile(partial, "half");
    NoxPhotoDatabase::savePhoto(m_dir, photo("done", "done.jpg", done, 1, "c-done", 2));
    NoxPhotoDatabase::savePhoto(m_dir, photo("gone", "gone.jpg", gone, 1, "c-gone", 2));
    NoxPhotoDatabase::savePhoto(m_dir, photo("partial", "partial.mp4", partial, 0, "c-half", 3));
    NoxPhotoDatabase::savePhoto(m_dir, photo("old", "old.jpg", m_folder + "/old.jpg", 3));

    // The phone's list as the backup sees it: nothing known but ids and names.
    QList<NoxBackupPhotoInfo> photos;
    // checkPhotos keeps this order and only drops entries.
    for (const QString id : {"new", "done", "gone", "partial", "old"})
        photos.append(photo(id, id + QStringLiteral(".jpg"), QString(), -1));

    // The return value is the number of entries dropped. Only "done" is recorded with state 1 and
    // has its file on disk.
    QCOMPARE(NoxPhotoDatabase::checkPhotos(m_dir, photos), 1);
    QCOMPARE(idsOf(photos), (QStringList{"new", "gone", "partial", "old"}));
    // "new" is unknown to the database, so it keeps state -1 and an empty path.
    QCOMPARE(photos[0].fileState, -1);
    QVERIFY(photos[0].path.isEmpty());
    // Recorded as backed up but deleted by the user: downloaded again into the same file.
    QCOMPARE(photos[1].fileState, 2);
    QCOMPARE(photos[1].path, gone);
    QCOMPARE(photos[1].checksum, QStringLiteral("c-gone"));
    QCOMPARE(rows(m_dir, "SELECT FILESTATE FROM PHOTO WHERE PID = 'gone'"), (Rows{{2}}));
    // An interrupted download resumes into its partial file.
    QCOMPARE(photos[2].fileState, 0);
    QCOMPARE(photos[2].path, partial);
    QCOMPARE(photos[2].checksum, QStringLiteral("c-half"));
    QCOMPARE(photos[2].csVersion, 3);
    // State 3 is kept as recorded, even though old.jpg was never written.
    QCOMPARE(photos[3].fileState, 3);

    // The download of the missing photo ends well: the next check skips it too.
    writeFile(photos[1].path, "jpeg again");
    NoxBackupPhotoInfo again = photos[1];
    again.fileState = 1;
    NoxPhotoDatabase::savePhoto(m_dir, again);
    QList<NoxBackupPhotoInfo> next = {photo("gone", "gone.jpg", QString(), -1), photo("done", "d", QString(), -1)};
    // Matching goes by id; the name "d" from the phone plays no part. Both entries are now backed
    // up with their files present, so both are dropped and the list ends empty.
    QCOMPARE(NoxPhotoDatabase::checkPhotos(m_dir, next), 2);
    QVERIFY(next.isEmpty());
    // The path recorded for "gone" is still the first one.
    QCOMPARE(rows(m_dir, "SELECT PATH FROM PHOTO WHERE PID = 'gone'"), (Rows{{gone}}));
}

void TestNoxPhotoDatabase::albumsWithAll()
{
    QVERIFY(NoxPhotoDatabase::createOrOpen(m_dir, {}));
    writeFile(m_folder + "/a.jpg", "a");
    NoxPhotoDatabase::savePhoto(m_dir, photo("p1", "a.jpg", m_folder + "/a.jpg", 1));

    // Photos but no album: no made-up album either.
    QList<NoxBackupAlbumInfo> albums;
    // There are photos but no ALBUM rows, so the list stays empty even though the all album is
    // requested.
    NoxPhotoDatabase::readAlbums(m_dir, albums, true);
    QVERIFY(albums.isEmpty());

    // Album a1 links p9, which has no photo row, and a2 has no photos at all.
    QVERIFY(NoxPhotoDatabase::createOrOpen(m_dir, {album("a1", "Camera", {"p1", "p9"}, 4), album("a2", "Empty", {})}));
    // p2 belongs to no album, and b.jpg is never written.
    NoxPhotoDatabase::savePhoto(m_dir, photo("p2", "b.jpg", m_folder + "/b.jpg", 0));
    NoxPhotoDatabase::readAlbums(m_dir, albums, false);
    QCOMPARE(albums.size(), 2);
    for (const NoxBackupAlbumInfo& info : albums)
        QVERIFY(info.id != NoxPhotoDatabase::kAllAlbumId);

    albums.clear();
    NoxPhotoDatabase::readAlbums(m_dir, albums, true);
    // The all album comes first and is not stored in ALBUM. The two stored albums follow, and the
    // test accepts them in either order.
    QCOMPARE(albums.size(), 3);
    QCOMPARE(albums[0].id, QStringLiteral("alls"));
    QCOMPARE(albums[0].title, QStringLiteral("全部照片"));
    // Its ids come from the PHOTO table: p1 and p2, though p2 has neither a file nor an album.
    QCOMPARE(albums[0].photoIds.size(), 2);
    QVERIFY(albums[0].photoIds.contains("p1") && albums[0].photoIds.contains("p2"));
    const NoxBackupAlbumInfo camera = albums[1].id == "a1" ? albums[1] : albums[2];
    QCOMPARE(camera.title, QStringLiteral("Camera"));
    QCOMPARE(camera.type, 4);
    // An album's ids come from LINK, so p9 is listed even though no photo row matches it.
    QCOMPARE(camera.photoIds.size(), 2);
    QVERIFY(camera.photoIds.contains("p9"));
}

void TestNoxPhotoDatabase::readPhotosSkipsMissingOrEmptyFiles()
{
    QVERIFY(NoxPhotoDatabase::createOrOpen(
        m_dir, {album("a1", "Camera", {"full", "empty", "missing", "partial"}), album("a2", "Other", {"other"})}));
    writeFile(m_folder + "/full.jpg", "12345");
    writeFile(m_folder + "/empty.jpg", "");
    writeFile(m_folder + "/partial.jpg", "12");
    writeFile(m_folder + "/other.jpg", "123");
    NoxPhotoDatabase::savePhoto(m_dir, photo("full", "full.jpg", m_folder + "/full.jpg", 1, "c", 1));
    NoxPhotoDatabase::savePhoto(m_dir, photo("empty", "empty.jpg", m_folder + "/empty.jpg", 1));
    NoxPhotoDatabase::savePhoto(m_dir, photo("missing", "missing.jpg", m_folder + "/missing.jpg", 1));
    // Whatever the state, a file with content is shown.
    NoxPhotoDatabase::savePhoto(m_dir, photo("partial", "partial.jpg", m_folder + "/partial.jpg", 0));
    NoxPhotoDatabase::savePhoto(m_dir, photo("other", "other.jpg", m_folder + "/other.jpg", 1));

    QList<NoxBackupPhotoInfo> photos;
    // Only a1's photos whose file exists and is not empty are returned: "empty" has 0 bytes,
    // "missing" has no file, and "other" belongs to a2.
    NoxPhotoDatabase::readPhotos(m_dir, "a1", photos);
    QStringList ids = idsOf(photos);
    ids.sort();
    QCOMPARE(ids, (QStringList{"full", "partial"}));
    const NoxBackupPhotoInfo full = photos[idsOf(photos).indexOf("full")];
    // size comes from the file on disk: 5 bytes for "12345".
    QCOMPARE(full.size, qint64(5));
    QCOMPARE(full.name, QStringLiteral("full.jpg"));
    QCOMPARE(full.checksum, QStringLiteral("c"));
    QCOMPARE(full.csVersion, 1);
    QCOMPARE(full.fileState, 1);
    // That is 1600000000000 plus 4, the length of "full".
    QCOMPARE(full.lastTime, qint64(1600000000004));

    photos.clear();
    // The all album returns every photo with content, whatever its album.
    NoxPhotoDatabase::readPhotos(m_dir, "alls", photos);
    ids = idsOf(photos);
    ids.sort();
    QCOMPARE(ids, (QStringList{"full", "other", "partial"}));
}

void TestNoxPhotoDatabase::deleteKeepsLinksAndStaysInFolder()
{
    QVERIFY(NoxPhotoDatabase::createOrOpen(m_dir, {album("a1", "Camera", {"p1", "p2"})}));
    const QString one = m_folder + "/one.jpg";
    const QString two = m_folder + "/two.jpg";
    const QString outside = m_base->path() + "/precious.txt";
    writeFile(one, "1");
    writeFile(two, "2");
    writeFile(outside, "keep me");
    NoxPhotoDatabase::savePhoto(m_dir, photo("p1", "one.jpg", one, 1));
    NoxPhotoDatabase::savePhoto(m_dir, photo("p2", "two.jpg", two, 1));

    // Three paths are given: one inside the folder, the outside file named directly, and the same
    // file reached through "..". Only the first lies in m_folder, so only it is deleted, and the
    // id list removes p1's row alone.
    NoxPhotoDatabase::deletePhotos(m_dir, m_folder, {one, outside, m_folder + "/../precious.txt"}, {"p1"});
    QVERIFY(!QFileInfo::exists(one));
    QVERIFY(QFileInfo::exists(outside));
    QVERIFY(QFileInfo::exists(two));
    QCOMPARE(rows(m_dir, "SELECT PID FROM PHOTO"), (Rows{{"p2"}}));
    // Both LINK rows remain, p1's included.
    QCOMPARE(rows(m_dir, "SELECT count(*) FROM LINK"), (Rows{{2}}));
    // The kept link is harmless: reads join with the photos.
    QList<NoxBackupPhotoInfo> photos;
    NoxPhotoDatabase::readPhotos(m_dir, "a1", photos);
    QCOMPARE(idsOf(photos), QStringList{"p2"});
}

void TestNoxPhotoDatabase::exportListAndResumeData()
{
    QVERIFY(NoxPhotoDatabase::createOrOpen(m_dir, {album("a1", "Camera", {"p1"})}));
    // The stored name still climbs, while the stored path holds the form safeFileName gives for
    // it.
    NoxPhotoDatabase::savePhoto(m_dir, photo("p1", "../../evil.jpg", m_folder + "/.._.._evil.jpg", 1, "c1", 5));
    NoxPhotoDatabase::savePhoto(m_dir, photo("p2", "IMG 2.jpg", m_folder + "/IMG 2.jpg", 0));

    QList<QPair<QString, QString>> pairs;
    // 0 means the list was built.
    QCOMPARE(NoxPhotoDatabase::exportList(m_dir, {"a1"}, pairs), 0);
    // The database keeps the phone's name; the export target gets a safe one.
    QCOMPARE(pairs, (QList<QPair<QString, QString>>{{m_folder + "/.._.._evil.jpg", ".._.._evil.jpg"}}));
    QCOMPARE(rows(m_dir, "SELECT NAME FROM PHOTO WHERE PID = 'p1'"), (Rows{{"../../evil.jpg"}}));
    pairs.clear();
    // An unknown album is ignored. The all album also lists p2, even though IMG 2.jpg was never
    // written and its state is 0.
    QCOMPARE(NoxPhotoDatabase::exportList(m_dir, {"alls", "nosuchalbum"}, pairs), 0);
    QCOMPARE(pairs.size(), 2);

    NoxBackupPhotoInfo resume;
    QVERIFY(NoxPhotoDatabase::readResumeData(m_dir, "p1", resume));
    QCOMPARE(resume.name, QStringLiteral("../../evil.jpg"));
    QCOMPARE(resume.path, m_folder + "/.._.._evil.jpg");
    QCOMPARE(resume.checksum, QStringLiteral("c1"));
    QCOMPARE(resume.csVersion, 5);
    // An unknown id returns false.
    QVERIFY(!NoxPhotoDatabase::readResumeData(m_dir, "nosuch", resume));
}

namespace {

// The older album list holds a qint32 version and count, then title, id and photo ids for each
// album, with no type.
void writeLegacyAlbums(const QString& path, qint32 version, qint32 count, const QList<NoxBackupAlbumInfo>& albums)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QDataStream out(&file);
    out << version << count;
    for (const NoxBackupAlbumInfo& info : albums)
        out << info.title << info.id << info.photoIds;
}

// The older photo list holds a qint32 version and count, then name, id, path, lastTime, checksum,
// csVersion and fileState for each photo.
void writeLegacyPhotos(const QString& path, qint32 version, qint32 count, const QList<NoxBackupPhotoInfo>& photos)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QDataStream out(&file);
    out << version << count;
    for (const NoxBackupPhotoInfo& info : photos) {
        out << info.name << info.id << info.path << info.lastTime << info.checksum << qint32(info.csVersion)
            << qint32(info.fileState);
    }
}

} // namespace

void TestNoxPhotoDatabase::migration()
{
    // The older files sit inside m_dir, next to where the database will go, so the directory is
    // made first.
    QVERIFY(QDir().mkpath(m_dir));
    writeLegacyAlbums(m_dir + ".albumBackupData.NoxInfo", 1, 2,
                      {album("a1", "Camera", {"p1", "p2"}), album("a2", "微信", {"p2"})});
    NoxBackupPhotoInfo big = photo("p2", "clip.mp4", m_folder + "/clip.mp4", 0, "sum", 2);
    // 5000000000123 is above 2^32 = 4294967296, so only a 64-bit field can hold it, as the
    // migrated LASTTIME shows.
    big.lastTime = 5000000000123;
    writeLegacyPhotos(m_dir + ".photoBackupData.NoxInfo", 1, 2,
                      {photo("p1", "a.jpg", m_folder + "/a.jpg", 1, "c1", 1), big});

    QVERIFY(NoxPhotoDatabase::migrate(m_dir));
    QCOMPARE(rows(m_dir, "SELECT CODE FROM VERSION"), (Rows{{1}}));
    // The older list has no album type, so migrated albums get TYPE 1.
    QCOMPARE(rows(m_dir, "SELECT AID, TITLE, TYPE FROM ALBUM ORDER BY AID"),
             (Rows{{"a1", "Camera", 1}, {"a2", QStringLiteral("微信"), 1}}));
    QCOMPARE(rows(m_dir, "SELECT AID, PID FROM LINK ORDER BY AID, PID"),
             (Rows{{"a1", "p1"}, {"a1", "p2"}, {"a2", "p2"}}));
    const Rows migrated = {
        {"p1", "a.jpg", m_folder + "/a.jpg", qint64(1600000000002), "c1", 1, 1},
        {"p2", "clip.mp4", m_folder + "/clip.mp4", qint64(5000000000123), "sum", 2, 0},
    };
    QCOMPARE(rows(m_dir, "SELECT PID, NAME, PATH, LASTTIME, CHECKSUM, CSVERSION, FILESTATE FROM PHOTO ORDER BY PID"),
             migrated);
    // The older files are left as they were.
    QVERIFY(QFileInfo::exists(m_dir + ".albumBackupData.NoxInfo"));
    QVERIFY(QFileInfo::exists(m_dir + ".photoBackupData.NoxInfo"));

    // Once the database exists, migrating again changes nothing, even with other lists.
    writeLegacyPhotos(m_dir + ".photoBackupData.NoxInfo", 1, 1, {photo("p3", "new.jpg", m_folder + "/n.jpg", 1)});
    // Once the database exists, migrate returns false and the new list with p3 is not read.
    QVERIFY(!NoxPhotoDatabase::migrate(m_dir));
    QCOMPARE(rows(m_dir, "SELECT count(*) FROM PHOTO"), (Rows{{2}}));
}

void TestNoxPhotoDatabase::migrationStopsAtBadData_data()
{
    QTest::addColumn<QByteArray>("albumFile");
    QTest::addColumn<QByteArray>("photoFile");
    QTest::addColumn<QStringList>("albumIds");
    QTest::addColumn<QStringList>("photoIds");

    // This builds the same layout as writeLegacyAlbums, but in memory, so a row can cut or change
    // the bytes.
    const auto albums = [](qint32 version, qint32 count, const QList<NoxBackupAlbumInfo>& list) {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << version << count;
        for (const NoxBackupAlbumInfo& info : list)
            out << info.title << info.id << info.photoIds;
        return bytes;
    };
    const auto photos = [](qint32 version, qint32 count, const QList<NoxBackupPhotoInfo>& list) {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << version << count;
        for (const NoxBackupPhotoInfo& info : list) {
            out << info.name << info.id << info.path << info.lastTime << info.checksum << qint32(info.csVersion)
                << qint32(info.fileState);
        }
        return bytes;
    };
    const QList<NoxBackupAlbumInfo> twoAlbums = {album("a1", "A", {"p1"}), album("a2", "B", {"p2"})};
    const QList<NoxBackupPhotoInfo> twoPhotos = {photo("p1", "1.jpg", "/x/1.jpg", 1),
                                                 photo("p2", "2.jpg", "/x/2.jpg", 0)};

    // A null array means no file is written; the isNull checks below tell this apart from an empty
    // file.
    QTest::newRow("no files") << QByteArray() << QByteArray() << QStringList() << QStringList();
    QTest::newRow("version 0") << albums(0, 2, twoAlbums) << photos(0, 2, twoPhotos) << QStringList() << QStringList();
    QTest::newRow("negative count") << albums(1, -1, twoAlbums) << photos(1, -1, twoPhotos) << QStringList()
                                    << QStringList();
    // Each header is 8 bytes; keeping 5 or 3 leaves the version or the count incomplete.
    QTest::newRow("head cut short") << albums(1, 2, {}).left(5) << photos(1, 2, {}).left(3) << QStringList()
                                    << QStringList();
    // The count says 0, yet both records are read: reading goes on while records remain.
    QTest::newRow("count is not trusted")
        << albums(1, 0, twoAlbums) << photos(1, 0, twoPhotos) << QStringList{"a1", "a2"} << QStringList{"p1", "p2"};
    // An empty album id and a negative fileState each end their list. a1 and p1 are kept, and
    // everything from the bad record on is dropped.
    QTest::newRow("empty album id and negative state end the lists")
        << albums(1, 3, {album("a1", "A", {"p1"}), album("", "stop", {"p2"}), album("a3", "C", {})})
        << photos(1, 3,
                  {photo("p1", "1.jpg", "/x/1.jpg", 1), photo("p2", "2.jpg", "/x/2.jpg", -1),
                   photo("p3", "3.jpg", "/x/3.jpg", 1)})
        << QStringList{"a1"} << QStringList{"p1"};
    // Chopping bytes off the end breaks only the last record, so the first of each list is kept.
    QTest::newRow("last record cut short") << albums(1, 2, twoAlbums).chopped(3) << photos(1, 2, twoPhotos).chopped(2)
                                           << QStringList{"a1"} << QStringList{"p1"};

    // A list announcing two billion photo ids, followed by nothing: reading it the plain
    // way reserves room for all of them first and aborts the program.
    QByteArray huge = albums(1, 1, {album("a1", "A", {})});
    // The last 4 bytes of this album file are the count of a1's empty photo id list. They are
    // replaced by a count of 0x7ffffff0 with no ids after it.
    huge.chop(4);
    huge.append(QByteArray::fromHex("7ffffff0"));
    // No album is kept, yet the photo file is still migrated in full, so the broken album file
    // does not stop the photo list.
    QTest::newRow("huge list length") << huge << photos(1, 2, twoPhotos) << QStringList() << QStringList{"p1", "p2"};
}

void TestNoxPhotoDatabase::migrationStopsAtBadData()
{
    QFETCH(QByteArray, albumFile);
    QFETCH(QByteArray, photoFile);
    QFETCH(QStringList, albumIds);
    QFETCH(QStringList, photoIds);

    QVERIFY(QDir().mkpath(m_dir));
    if (!albumFile.isNull())
        writeFile(m_dir + ".albumBackupData.NoxInfo", albumFile);
    if (!photoFile.isNull())
        writeFile(m_dir + ".photoBackupData.NoxInfo", photoFile);

    // In every row, bad or missing files included, migrate reports true and leaves a usable
    // database.
    QVERIFY(NoxPhotoDatabase::migrate(m_dir));
    QStringList albumsRead;
    for (const QVariantList& row : rows(m_dir, "SELECT AID FROM ALBUM ORDER BY AID"))
        albumsRead.append(row.first().toString());
    QStringList photosRead;
    for (const QVariantList& row : rows(m_dir, "SELECT PID FROM PHOTO ORDER BY PID"))
        photosRead.append(row.first().toString());
    QCOMPARE(albumsRead, albumIds);
    QCOMPARE(photosRead, photoIds);
    // The database is there and usable whatever the older files held.
    QCOMPARE(rows(m_dir, "SELECT CODE FROM VERSION"), (Rows{{1}}));
}

void TestNoxPhotoDatabase::otherThreadUsesItsOwnConnection()
{
    QVERIFY(NoxPhotoDatabase::createOrOpen(m_dir, {album("a1", "Camera", {"p1"})}));
    writeFile(m_folder + "/a.jpg", "abc");
    NoxPhotoDatabase::savePhoto(m_dir, photo("p1", "a.jpg", m_folder + "/a.jpg", 1));
    // The list is taken after the main thread's calls have registered their connection, so the
    // final compare shows what the thread left behind.
    const QStringList before = QSqlDatabase::connectionNames();

    // The export reads from a pool thread while the window's connection stays registered.
    QList<QPair<QString, QString>> pairs;
    QList<NoxBackupPhotoInfo> photos;
    // result starts at 1, so a 0 afterwards shows that exportList ran and succeeded.
    int result = 1;
    // A Qt SQL connection can be used only from the thread that created it, so the calls made in
    // this thread need a connection of their own.
    QThread* worker = QThread::create([&] {
        result = NoxPhotoDatabase::exportList(m_dir, {"a1"}, pairs);
        // This runs before p2 is saved and returns only photos with content, so it sees p1 alone.
        NoxPhotoDatabase::readPhotos(m_dir, "alls", photos);
        NoxPhotoDatabase::savePhoto(m_dir, photo("p2", "b.jpg", m_folder + "/b.jpg", 0));
    });
    worker->start();
    QVERIFY(worker->wait(60000));
    // The QThread made by create belongs to the caller and is deleted only after wait has
    // returned.
    delete worker;

    QCOMPARE(result, 0);
    QCOMPARE(pairs.size(), 1);
    QCOMPARE(idsOf(photos), QStringList{"p1"});
    // The thread's savePhoto reached the same file, so there are now two rows.
    QCOMPARE(rows(m_dir, "SELECT count(*) FROM PHOTO"), (Rows{{2}}));
    // Nothing of the thread's is left behind, and the main thread's connection still works.
    QCOMPARE(QSqlDatabase::connectionNames(), before);
    photos.clear();
    // p2 has no file and is not in a1, so the read still returns p1 alone.
    NoxPhotoDatabase::readPhotos(m_dir, "a1", photos);
    QCOMPARE(idsOf(photos), QStringList{"p1"});
}

NOX_TEST_GUILESS_MAIN(TestNoxPhotoDatabase)
#include "tst_noxphotodatabase.moc"
