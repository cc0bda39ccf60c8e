#pragma once

#include "NoxBackupTask.h"

// Downloads one photo of a backup into its local file, resuming from the partial file
// beside it. Checksum and version start as the database knew them and follow what the
// phone reports while the download runs.
class NoxBackupPhotoDownloadTask : public NoxBackupTask
{
    Q_OBJECT
public:
    NoxBackupPhotoDownloadTask(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                               const QString& deviceName, const QString& url, int groupId, const QString& photoId,
                               const QString& photoName, const QString& targetPath, qint64 photoTime,
                               const QString& checksum, int csVersion, bool lan, QObject* backupOperator);

    void execute() override;

    const int groupId;
    const QString photoId;
    const QString photoName;
    const QString targetPath;
    const qint64 photoTime;
    QString checksum;
    int csVersion;
    const bool lan;
};
