#pragma once

#include <QList>
#include <QString>

// One finished backup of one device into one photo folder, and the history file that
// keeps them: a Qt data stream of qint32 1, qint32 count, then the records in field order.
struct NoxBackupHistRec
{
    static constexpr int kPhotoBackup = 1;
    static constexpr qint32 kFileVersion = 1;

    int userId = 0;
    QString deviceId;
    int deviceType = 0;
    QString deviceName;
    int kind = kPhotoBackup;
    qint64 lastTime = -1; // ms since the epoch when the backup ended
    QString photoFolder;
    int total = 0;
    int notBackedUp = 0;

    // The records of the file; an unreadable file or head gives none, and a record whose
    // not-backed-up count is negative (or that is cut short) ends the reading.
    static QList<NoxBackupHistRec> readFile(const QString& path);
    // Replaces the file as a whole: a crash or a full disk leaves the old file, never half
    // of the new one.
    static bool writeFile(const QString& path, const QList<NoxBackupHistRec>& records);
};
