/*
 * Stores a phone's backup index in one SQLite file per backup folder: its albums, the links
 * between album ids and photo ids, and one row per photo with its local path, checksum and file
 * state. Only createOrOpen and migrate ever make the file; every other call returns early when the
 * file is missing. Each call opens its own Connection for the length of that call. createOrOpen
 * records the albums and savePhoto a photo's row; checkPhotos trims a to-do list to what still
 * needs a backup. The read calls, exportList and deletePhotos serve the pages and file work, and
 * migrate converts the legacy list files once.
 */
#include "NoxPhotoDatabase.h"

#include <QCoreApplication>
#include <QDataStream>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

#include "NoxBackupPaths.h"
#include "NoxUtils.h"

// The pseudo album that holds every photo. readAlbums puts it first, and readPhotos and exportList
// read the whole PHOTO table when given this id.
const QString NoxPhotoDatabase::kAllAlbumId = QStringLiteral("alls");
const QString NoxPhotoDatabase::kAllAlbumTitle = QStringLiteral("全部照片");

namespace {

const QString kDriver = QStringLiteral("QSQLITE");
const QString kLegacyAlbumFile = QStringLiteral(".albumBackupData.NoxInfo");
const QString kLegacyPhotoFile = QStringLiteral(".photoBackupData.NoxInfo");
// Written once into VERSION when the schema is created; nothing in this file reads it back.
constexpr int kSchemaVersion = 1;

// The stored format: these texts are what the file holds.
const QString kCreateVersion =
    QStringLiteral("CREATE TABLE VERSION ( ID INTEGER PRIMARY KEY NOT NULL,CODE INTEGER NOT NULL UNIQUE )");
const QString kCreateAlbum =
    QStringLiteral("CREATE TABLE ALBUM ( AID TEXT PRIMARY KEY NOT NULL UNIQUE, TITLE TEXT NOT NULL, TYPE INTEGER "
                   "NOT NULL )");
const QString kCreateLink = QStringLiteral("CREATE TABLE LINK ( AID TEXT NOT NULL,PID TEXT NOT NULL,PRIMARY KEY(AID, "
                                           "PID) )");
const QString kCreatePhoto = QStringLiteral(
    "CREATE TABLE PHOTO ( PID TEXT PRIMARY KEY NOT NULL UNIQUE, NAME TEXT NOT NULL,PATH TEXT NOT NULL,LASTTIME "
    "INTEGER NOT NULL,CHECKSUM TEXT,CSVERSION INTEGER NOT NULL,FILESTATE INTEGER NOT NULL )");

const QString kInsertVersion = QStringLiteral("INSERT OR REPLACE INTO VERSION (CODE) VALUES (?)");
const QString kReplaceAlbum = QStringLiteral("INSERT OR REPLACE INTO ALBUM (AID,TITLE,TYPE) VALUES (?,?,?)");
// The IGNORE forms keep a row that already exists, so the same album or link seen twice adds
// nothing. ALBUM rows written by createOrOpen use the REPLACE form instead, so a new title
// overwrites the stored one.
const QString kIgnoreAlbum = QStringLiteral("INSERT OR IGNORE INTO ALBUM (AID,TITLE,TYPE) VALUES (?,?,?)");
const QString kIgnoreLink = QStringLiteral("INSERT OR IGNORE INTO LINK (AID,PID) VALUES (?,?)");
// Replacing by PID means a second save of the same photo overwrites its row instead of failing on
// the primary key.
const QString kReplacePhoto = QStringLiteral("INSERT OR REPLACE INTO PHOTO "
                                             "(PID,NAME,PATH,LASTTIME,CHECKSUM,CSVERSION,FILESTATE) VALUES "
                                             "(?,?,?,?,?,?,?)");
const QString kSelectPhotoById =
    QStringLiteral("SELECT PID, NAME, PATH, LASTTIME, CHECKSUM, CSVERSION, FILESTATE FROM PHOTO WHERE PID = ?");
const QString kUpdateState = QStringLiteral("UPDATE PHOTO SET FILESTATE = ? WHERE PID = ?");
const QString kCountInState = QStringLiteral("SELECT count(*) FROM PHOTO WHERE FILESTATE = ?");
const QString kSelectAlbums = QStringLiteral("SELECT AID, TITLE, TYPE FROM ALBUM");
const QString kSelectLinkedIds = QStringLiteral("SELECT PID FROM LINK WHERE AID = ?");
const QString kSelectPhotoIds = QStringLiteral("SELECT PID FROM PHOTO");
const QString kSelectAllPhotos =
    QStringLiteral("SELECT PID, NAME, PATH, LASTTIME, CHECKSUM, CSVERSION, FILESTATE FROM PHOTO");
const QString kSelectAlbumPhotos = QStringLiteral(
    "SELECT PHOTO.PID, PHOTO.NAME, PHOTO.PATH, PHOTO.LASTTIME, PHOTO.CHECKSUM, PHOTO.CSVERSION, PHOTO.FILESTATE "
    "FROM PHOTO, LINK WHERE PHOTO.PID = LINK.PID AND LINK.AID = ?");
const QString kSelectAllExport = QStringLiteral("SELECT NAME, PATH FROM PHOTO");
const QString kSelectAlbumExport =
    QStringLiteral("SELECT PHOTO.NAME, PHOTO.PATH FROM PHOTO, LINK WHERE PHOTO.PID = LINK.PID AND LINK.AID = ?");
const QString kSelectResume = QStringLiteral("SELECT NAME, PATH, CHECKSUM, CSVERSION FROM PHOTO WHERE PID = ?");
const QString kDeletePhoto = QStringLiteral("DELETE FROM PHOTO WHERE PID = ?");

bool onMainThread()
{
    const QCoreApplication* app = QCoreApplication::instance();
    // Without an application object there is no main thread, and every caller takes the per-thread
    // connection path.
    return app && QThread::currentThread() == app->thread();
}

// Lets the window breathe during long loops; only the main thread has a window to keep.
// Every few milliseconds is enough for that: asking the event loop after each row of a
// phone with ten thousand photos took longer than the rows themselves.
constexpr qint64 kBreatheEveryMs = 10;

void breathe()
{
    if (!onMainThread())
        return;
    // The static timer starts invalid, so the first call always processes events; after that,
    // events run at most once every 10 ms.
    static QElapsedTimer last;
    if (last.isValid() && last.elapsed() < kBreatheEveryMs)
        return;
    QCoreApplication::processEvents();
    last.start();
}

// The connection for one operation. On the main thread it is the one named by the file's
// path, registered once and kept; Qt's connections must not cross threads, so elsewhere a
// connection of the calling thread is made for the operation and removed after it.
class Connection
{
public:
    explicit Connection(const QString& path)
    {
        // The main-thread connection stays registered under the path and stays open after the
        // call, so later calls skip both the open and the tuning.
        if (onMainThread()) {
            m_name = path;
            if (QSqlDatabase::contains(path)) {
                m_db = QSqlDatabase::database(path, false);
            } else {
                m_db = QSqlDatabase::addDatabase(kDriver, path);
                m_db.setDatabaseName(path);
            }
        } else {
            // Example: the same path used from two worker threads gives two names that differ in
            // the thread's address written in hex, so their connections never collide.
            m_name = path + QStringLiteral("@thread-") +
                     QString::number(reinterpret_cast<quintptr>(QThread::currentThread()), 16);
            m_temporary = true;
            m_db = QSqlDatabase::addDatabase(kDriver, m_name);
            m_db.setDatabaseName(path);
        }
        // Tuning runs only when this call did the opening; a connection that is already open keeps
        // the settings it got then.
        if (!m_db.isOpen() && m_db.open())
            tune(m_db);
    }
    ~Connection()
    {
        if (!m_temporary)
            return;
        m_db.close();
        // The handle is dropped before removeDatabase, which otherwise warns that the connection
        // is still in use.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool isOpen() const { return m_db.isOpen(); }
    QSqlDatabase& db() { return m_db; }

private:
    // A backup saves a photo's row at the start and at the end of every download, each save
    // a transaction of its own. In the default rollback journal every one of them waits for
    // the disk several times, which made a backup of small photos several times slower than
    // the downloads themselves. With a write-ahead log a save only appends to the log, and
    // the disk is waited for at checkpoints; a save that has returned survives the program
    // crashing, and a power cut can cost the last saves but never the database.
    static void tune(QSqlDatabase& db)
    {
        QSqlQuery pragma(db);
        pragma.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        pragma.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    }

    QString m_name;
    bool m_temporary = false;
    QSqlDatabase m_db;
};

bool exec(QSqlDatabase& db, const QString& statement, const QVariantList& values = QVariantList())
{
    QSqlQuery query(db);
    // Returns false when the statement fails to prepare or to run. Values bind by position, in
    // list order.
    if (!query.prepare(statement))
        return false;
    for (const QVariant& value : values)
        query.addBindValue(value);
    return query.exec();
}

// A null QString binds as NULL, which the NOT NULL text columns refuse.
QString text(const QString& value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

QVariantList photoValues(const NoxBackupPhotoInfo& photo)
{
    // The order matches the placeholders of kReplacePhoto: PID, NAME, PATH, LASTTIME, CHECKSUM,
    // CSVERSION, FILESTATE. CHECKSUM may be NULL in the table, but it also goes through text here.
    return {text(photo.id),       text(photo.name), text(photo.path), photo.lastTime,
            text(photo.checksum), photo.csVersion,  photo.fileState};
}

NoxBackupPhotoInfo photoOfRow(const QSqlQuery& query)
{
    NoxBackupPhotoInfo photo;
    // Column positions follow the SELECT lists of kSelectPhotoById, kSelectAllPhotos and
    // kSelectAlbumPhotos, which all share this order.
    photo.id = query.value(0).toString();
    photo.name = query.value(1).toString();
    photo.path = query.value(2).toString();
    photo.lastTime = query.value(3).toLongLong();
    photo.checksum = query.value(4).toString();
    photo.csVersion = query.value(5).toInt();
    photo.fileState = query.value(6).toInt();
    return photo;
}

// Records which steps of createSchema succeeded. migrate fills only the tables whose creation
// succeeded in that same call.
struct Created
{
    bool opened = false;
    bool version = false;
    bool album = false;
    bool link = false;
    bool photo = false;
};

Created createSchema(Connection& connection)
{
    Created created;
    created.opened = connection.isOpen();
    if (!created.opened)
        return created;
    QSqlDatabase& db = connection.db();
    created.version = exec(db, kCreateVersion);
    // The version row is written only when its table was created just now; a CREATE on an existing
    // table fails and skips it.
    if (created.version)
        exec(db, kInsertVersion, {kSchemaVersion});
    created.album = exec(db, kCreateAlbum);
    created.link = exec(db, kCreateLink);
    created.photo = exec(db, kCreatePhoto);
    return created;
}

// Legacy list files: a Qt data stream with a head of two 32-bit integers, version (> 0)
// and count (>= 0), then records until the stream ends.
bool openLegacy(QFile& file, QDataStream& in)
{
    if (!file.open(QIODevice::ReadOnly))
        return false;
    in.setDevice(&file);
    qint32 version = 0;
    qint32 count = -1;
    in >> version >> count;
    // The count is checked for range only, not used. Example: a head with version 0, or a stream
    // cut short before the count, refuses the whole file, and nothing is migrated from it.
    return in.status() == QDataStream::Ok && version > 0 && count >= 0;
}

// QDataStream reserves a list's announced length up front; a broken file could announce
// billions. Every string takes at least four bytes, so more than that cannot follow.
bool readStringList(QDataStream& in, QStringList& list)
{
    quint32 count = 0;
    in >> count;
    if (in.status() != QDataStream::Ok)
        return false;
    const qint64 left = in.device()->bytesAvailable();
    // Example: a count of 1,000,000 with only 100 bytes left is refused before a single string is
    // read.
    if (qint64(count) * 4 > left)
        return false;
    list.clear();
    for (quint32 i = 0; i < count; ++i) {
        QString item;
        in >> item;
        if (in.status() != QDataStream::Ok)
            return false;
        list.append(item);
    }
    return true;
}

void migrateAlbums(QSqlDatabase& db, const QString& path)
{
    QFile file(path);
    QDataStream in;
    if (!openLegacy(file, in))
        return;
    // One transaction for the whole file. A broken record stops the loop, but the records before
    // it are still committed below.
    db.transaction();
    while (!in.atEnd()) {
        QString title;
        QString id;
        QStringList photoIds;
        in >> title >> id;
        // A record without an id also ends the album migration at that point.
        if (in.status() != QDataStream::Ok || !readStringList(in, photoIds) || id.isEmpty())
            break;
        // Every legacy album is stored with TYPE 1.
        exec(db, kIgnoreAlbum, {id, title, 1});
        for (const QString& photoId : qAsConst(photoIds))
            exec(db, kIgnoreLink, {id, photoId});
    }
    db.commit();
}

void migratePhotos(QSqlDatabase& db, const QString& path)
{
    QFile file(path);
    QDataStream in;
    if (!openLegacy(file, in))
        return;
    db.transaction();
    while (!in.atEnd()) {
        NoxBackupPhotoInfo photo;
        qint64 lastTime = 0;
        qint32 csVersion = -1;
        qint32 fileState = -1;
        in >> photo.name >> photo.id >> photo.path >> lastTime >> photo.checksum >> csVersion >> fileState;
        // A legacy record holds name before id, unlike the table's column order. A negative stored
        // state is treated like a read error and ends the migration there.
        if (in.status() != QDataStream::Ok || fileState < 0)
            break;
        photo.lastTime = lastTime;
        photo.csVersion = csVersion;
        photo.fileState = fileState;
        exec(db, kReplacePhoto, photoValues(photo));
    }
    db.commit();
}

} // namespace

bool NoxPhotoDatabase::createOrOpen(const QString& databaseDir, const QList<NoxBackupAlbumInfo>& albums)
{
    const QString path = NoxBackupPaths::databaseFile(databaseDir);
    const bool exists = QFileInfo::exists(path);
    // Only a new file gets its folder made here; the file itself appears when the connection opens
    // it.
    if (!exists)
        NoxUtils::makePath(databaseDir);
    Connection connection(path);
    // The schema is created only for a file that did not exist; an existing file keeps the tables
    // it has.
    if (!exists)
        createSchema(connection);
    if (!connection.isOpen())
        return false;

    QSqlDatabase& db = connection.db();
    // Albums are replaced and links only ever added, so a photo id that is missing from a later
    // call keeps its old LINK row.
    db.transaction();
    // One statement for all links: a phone's photos are thousands of rows.
    QSqlQuery link(db);
    // If this statement fails to prepare, the albums are still written but none of their links.
    const bool linkReady = link.prepare(kIgnoreLink);
    for (const NoxBackupAlbumInfo& album : albums) {
        exec(db, kReplaceAlbum, {text(album.id), text(album.title), album.type});
        for (const QString& photoId : album.photoIds) {
            if (!linkReady)
                break;
            link.bindValue(0, text(album.id));
            link.bindValue(1, text(photoId));
            link.exec();
        }
        // Breathes once per album rather than once per link.
        breathe();
    }
    db.commit();
    // true only means the file was open; failures of single statements are not reported.
    return true;
}

void NoxPhotoDatabase::savePhoto(const QString& databaseDir, const NoxBackupPhotoInfo& photo)
{
    const QString path = NoxBackupPaths::databaseFile(databaseDir);
    // A photo is saved only into a database that createOrOpen or migrate already made.
    if (!QFileInfo::exists(path))
        return;
    Connection connection(path);
    if (connection.isOpen())
        exec(connection.db(), kReplacePhoto, photoValues(photo));
}

// Trims photos to what still needs a backup and returns how many PHOTO rows are backed up.
// Example: A is stored as backed up and its file exists, so it leaves the list; B is stored as
// backed up but its file is gone, so it becomes Missing in both the list and the table; C, in any
// other state, takes the stored state; D, with no row, stays unchanged.
int NoxPhotoDatabase::checkPhotos(const QString& databaseDir, QList<NoxBackupPhotoInfo>& photos)
{
    const QString path = NoxBackupPaths::databaseFile(databaseDir);
    if (!QFileInfo::exists(path))
        return 0;
    Connection connection(path);
    if (!connection.isOpen())
        return 0;
    QSqlDatabase& db = connection.db();

    // One read transaction for the whole walk instead of one per photo: each of those took
    // and released the file's lock and looked at the journal again.
    db.transaction();
    QSqlQuery query(db);
    const bool ready = query.prepare(kSelectPhotoById);
    // Walks from the end, so removeAt(i) never shifts photos that are still to be visited.
    for (int i = photos.size() - 1; ready && i >= 0; --i) {
        // Events handled in between may have shortened the list.
        if (i >= photos.size())
            continue;
        query.bindValue(0, photos.at(i).id);
        if (!query.exec() || !query.next()) {
            // finish frees the result, so the same prepared query can run again with the next id.
            query.finish();
            continue;
        }
        const NoxBackupPhotoInfo row = photoOfRow(query);
        query.finish();
        NoxBackupPhotoInfo& photo = photos[i];
        // Path, checksum and version are copied from the row whatever the stored state is, even
        // for a photo that is then removed.
        photo.path = row.path;
        photo.checksum = row.checksum;
        photo.csVersion = row.csVersion;
        if (row.fileState == NoxBackupPhotoInfo::StateBackedUp) {
            if (QFileInfo::exists(row.path)) {
                photos.removeAt(i);
            } else {
                photo.fileState = NoxBackupPhotoInfo::StateMissing;
                exec(db, kUpdateState, {int(NoxBackupPhotoInfo::StateMissing), photo.id});
            }
        } else {
            photo.fileState = row.fileState;
        }
        breathe();
    }
    // The count runs after the commit, over the whole table, so photos just marked missing no
    // longer count.
    db.commit();

    QSqlQuery count(db);
    count.prepare(kCountInState);
    count.addBindValue(int(NoxBackupPhotoInfo::StateBackedUp));
    // Any failure of the count reads as 0 backed-up photos.
    if (!count.exec() || !count.next())
        return 0;
    return count.value(0).toInt();
}

void NoxPhotoDatabase::readAlbums(const QString& databaseDir, QList<NoxBackupAlbumInfo>& albums, bool withAll)
{
    const QString path = NoxBackupPaths::databaseFile(databaseDir);
    if (!QFileInfo::exists(path))
        return;
    Connection connection(path);
    if (!connection.isOpen())
        return;
    QSqlDatabase& db = connection.db();

    QList<NoxBackupAlbumInfo> read;
    QSqlQuery query(db);
    if (query.exec(kSelectAlbums)) {
        while (query.next()) {
            NoxBackupAlbumInfo album;
            album.id = query.value(0).toString();
            album.title = query.value(1).toString();
            album.type = query.value(2).toInt();
            read.append(album);
        }
    }
    // The album query is finished before the link queries run on the same connection.
    query.finish();
    for (NoxBackupAlbumInfo& album : read) {
        QSqlQuery ids(db);
        ids.prepare(kSelectLinkedIds);
        ids.addBindValue(album.id);
        if (ids.exec()) {
            while (ids.next())
                album.photoIds.append(ids.value(0).toString());
        }
    }
    // The all-photos album is added only when at least one real album was read, and it goes first.
    // Its ids come from PHOTO, so a photo that belongs to no album still appears there.
    if (!read.isEmpty() && withAll) {
        NoxBackupAlbumInfo all;
        all.id = kAllAlbumId;
        all.title = kAllAlbumTitle;
        QSqlQuery ids(db);
        if (ids.exec(kSelectPhotoIds)) {
            while (ids.next())
                all.photoIds.append(ids.value(0).toString());
        }
        read.prepend(all);
    }
    // Appends to whatever the caller passed in; albums is not cleared.
    albums.append(read);
}

void NoxPhotoDatabase::readPhotos(const QString& databaseDir, const QString& albumId, QList<NoxBackupPhotoInfo>& photos)
{
    const QString path = NoxBackupPaths::databaseFile(databaseDir);
    if (!QFileInfo::exists(path))
        return;
    Connection connection(path);
    if (!connection.isOpen())
        return;

    QSqlQuery query(connection.db());
    // kAllAlbumId reads every PHOTO row; any other id reads only the photos linked to it.
    if (albumId == kAllAlbumId) {
        query.prepare(kSelectAllPhotos);
    } else {
        query.prepare(kSelectAlbumPhotos);
        query.addBindValue(albumId);
    }
    if (!query.exec())
        return;
    while (query.next()) {
        NoxBackupPhotoInfo photo = photoOfRow(query);
        const QFileInfo file(photo.path);
        // Rows whose file is missing or empty are left out, and size is taken from the file, not
        // from the database.
        if (file.isFile() && file.size() > 0) {
            photo.size = file.size();
            photos.append(photo);
        }
        breathe();
    }
}

// Returns -1 when the database is missing or cannot be opened, and 0 otherwise. pairs receives
// (local path, safe file name) for each photo; albums whose query fails are skipped silently.
int NoxPhotoDatabase::exportList(const QString& databaseDir, const QStringList& albumIds,
                                 QList<QPair<QString, QString>>& pairs)
{
    const QString path = NoxBackupPaths::databaseFile(databaseDir);
    // Opening a missing file would create an empty database.
    if (!QFileInfo::exists(path))
        return -1;
    Connection connection(path);
    if (!connection.isOpen())
        return -1;

    for (const QString& albumId : albumIds) {
        QSqlQuery query(connection.db());
        // Each id is queried on its own, so an album listed twice, or an album listed together
        // with kAllAlbumId, adds its photos more than once.
        if (albumId == kAllAlbumId) {
            query.prepare(kSelectAllExport);
        } else {
            query.prepare(kSelectAlbumExport);
            query.addBindValue(albumId);
        }
        if (!query.exec())
            continue;
        while (query.next()) {
            // NAME is the phone's: it becomes a file name in the export folder.
            pairs.append({query.value(1).toString(), NoxBackupPaths::safeFileName(query.value(0).toString())});
        }
    }
    return 0;
}

bool NoxPhotoDatabase::readResumeData(const QString& databaseDir, const QString& photoId, NoxBackupPhotoInfo& photo)
{
    const QString path = NoxBackupPaths::databaseFile(databaseDir);
    if (!QFileInfo::exists(path))
        return false;
    Connection connection(path);
    if (!connection.isOpen())
        return false;

    QSqlQuery query(connection.db());
    query.prepare(kSelectResume);
    query.addBindValue(photoId);
    if (!query.exec() || !query.next())
        return false;
    // Only these five fields are set here; the caller's other fields keep their values.
    photo.id = photoId;
    // This query is read by column name; the other reads go by position.
    photo.name = query.value(QStringLiteral("NAME")).toString();
    photo.path = query.value(QStringLiteral("PATH")).toString();
    photo.checksum = query.value(QStringLiteral("CHECKSUM")).toString();
    photo.csVersion = query.value(QStringLiteral("CSVERSION")).toInt();
    return true;
}

void NoxPhotoDatabase::deletePhotos(const QString& databaseDir, const QString& photoFolder,
                                    const QStringList& filePaths, const QStringList& photoIds)
{
    // Files are removed before the database is checked, so they go even when no database exists;
    // rows are deleted only when it does.
    for (const QString& filePath : filePaths) {
        // Paths come from the database; only files of this backup are ever removed.
        if (NoxBackupPaths::isInside(filePath, photoFolder))
            QFile::remove(filePath);
    }

    const QString path = NoxBackupPaths::databaseFile(databaseDir);
    if (!QFileInfo::exists(path))
        return;
    Connection connection(path);
    if (!connection.isOpen())
        return;
    QSqlDatabase& db = connection.db();
    db.transaction();
    for (const QString& photoId : photoIds)
        exec(db, kDeletePhoto, {photoId});
    db.commit();
}

bool NoxPhotoDatabase::migrate(const QString& databaseDir)
{
    const QString path = NoxBackupPaths::databaseFile(databaseDir);
    // Runs only where no database exists yet, so a backup is converted at most once; otherwise it
    // returns false.
    if (QFileInfo::exists(path))
        return false;
    NoxUtils::makePath(databaseDir);
    Connection connection(path);
    const Created created = createSchema(connection);
    if (!created.opened)
        return false;
    // Albums need both ALBUM and LINK to have been created; the photo list needs only PHOTO.
    if (created.album && created.link)
        migrateAlbums(connection.db(), databaseDir + kLegacyAlbumFile);
    if (created.photo)
        migratePhotos(connection.db(), databaseDir + kLegacyPhotoFile);
    // true once the file opened, even when no legacy file was found or read.
    return true;
}
