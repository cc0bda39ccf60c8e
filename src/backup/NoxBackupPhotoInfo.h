#pragma once

#include <QString>

// One photo of a phone as the photo database and a backup know it.
struct NoxBackupPhotoInfo
{
    // Download states (FILESTATE) of a photo.
    enum FileState
    {
        StateNew = -1,    // no row yet: new to this database (in memory only)
        StatePartial = 0, // download begun; path, checksum and version describe the partial file
        StateBackedUp = 1,
        StateMissing = 2, // backed up once, but the file at path was gone; download again into it
        StateLegacy = 3,  // found in older data only; treated like a new photo
    };

    QString name; // the photo's file name on the phone, as the phone gives it
    QString id;   // PID
    QString path; // local file that receives the photo, inside the photo folder
    qint64 lastTime = -1;
    QString checksum;
    int csVersion = -1;
    int fileState = StateNew;
    qint64 size = 0; // of the local file, when read from the database
};
