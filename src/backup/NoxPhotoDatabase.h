#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include "NoxBackupAlbumInfo.h"
#include "NoxBackupPhotoInfo.h"

// The photo database of one phone and photo folder: which photo became which local file,
// the phone's albums, and how far interrupted downloads got. Every operation takes the
// database directory (NoxBackupPaths::databaseDir). Only the create-or-open operation and
// the migration create a database; the others do nothing when it does not exist. Failing
// statements are not reported.
//
// A connection is named by the database file's path and lives until the process exits. It
// belongs to the application's main thread; an operation called on another thread uses a
// connection of its own for that call, so the photo export may read from its pool thread.
class NoxPhotoDatabase
{
public:
    // The album that every photo belongs to, made up on reading.
    static const QString kAllAlbumId;
    static const QString kAllAlbumTitle;

    // Creates the database if there is none, then writes the albums and their photo ids.
    // Returns whether the database could be opened.
    static bool createOrOpen(const QString& databaseDir, const QList<NoxBackupAlbumInfo>& albums);
    static void savePhoto(const QString& databaseDir, const NoxBackupPhotoInfo& photo);
    // Takes photos already backed up (and whose files exist) out of the list, marks photos
    // whose files went missing, and copies path, checksum, version and state of known photos
    // into their records. Returns the number of photos backed up, 0 without a database.
    static int checkPhotos(const QString& databaseDir, QList<NoxBackupPhotoInfo>& photos);
    static void readAlbums(const QString& databaseDir, QList<NoxBackupAlbumInfo>& albums, bool withAll);
    // Only photos whose local file exists and is not empty, with its size.
    static void readPhotos(const QString& databaseDir, const QString& albumId, QList<NoxBackupPhotoInfo>& photos);
    // (source path, target file name) for every photo of the albums; the target name is the
    // phone's name made safe for the file system. Returns 0, or -1 when the database cannot
    // be opened.
    static int exportList(const QString& databaseDir, const QStringList& albumIds,
                          QList<QPair<QString, QString>>& pairs);
    // Name, path, checksum and version of one photo; false when it is not recorded.
    static bool readResumeData(const QString& databaseDir, const QString& photoId, NoxBackupPhotoInfo& photo);
    // Removes the local files that lie inside the photo folder, then the photos' rows. The
    // albums' lists of photo ids are kept; reads join them with the photos.
    static void deletePhotos(const QString& databaseDir, const QString& photoFolder, const QStringList& filePaths,
                             const QStringList& photoIds);

    // Creates the database of a photo folder from the older list files beside it, once:
    // nothing happens when the database exists. Returns whether it was created now.
    static bool migrate(const QString& databaseDir);
};
