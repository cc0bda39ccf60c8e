#pragma once

#include <QString>

// Where photo backups and their databases live, and how names from a phone become local
// file names.
class NoxBackupPaths
{
public:
    // The data directory followed by "/backup/".
    static QString backupRoot();
    // base folder / "诺克优盘-相册备份" / device name "-" md5 of the device id. The device name
    // is made safe for the file system first, so it always names one folder directly below
    // the backup folder of the base folder.
    static QString photoFolder(const QString& baseFolder, const QString& deviceName, const QString& deviceId);
    // backup root + md5(device id) / md5(photo folder) /
    static QString databaseDir(const QString& deviceId, const QString& photoFolder);
    static QString databaseFile(const QString& databaseDir);

    // A name from a phone as one plain file or folder name: separators, drive colons,
    // control characters and the other characters Windows refuses become "_", trailing dots
    // and blanks go, reserved device names get a "_" in front, very long names are cut.
    // Never empty, never "." or "..".
    static QString safeFileName(const QString& name);
    // A free path for a photo new to the photo folder: its safe name, then name_1.suffix,
    // name_2.suffix, ... while the path is taken.
    static QString newPhotoPath(const QString& photoFolder, const QString& photoName);
    // Whether a path lies inside the folder (not the folder itself), after resolving "." and "..".
    static bool isInside(const QString& path, const QString& folder);
};
