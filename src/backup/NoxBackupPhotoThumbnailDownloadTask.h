#pragma once

#include "NoxBackupTask.h"

// Fetches the phone's thumbnail of one photo (a video) into the thumbnail folder.
class NoxBackupPhotoThumbnailDownloadTask : public NoxBackupTask
{
    Q_OBJECT
public:
    NoxBackupPhotoThumbnailDownloadTask(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                        const QString& deviceName, const QString& url, bool lan, int groupId,
                                        const QString& photoId, const QString& thumbnailPath, QObject* backupOperator);

    void execute() override;

    const bool lan;
    const int groupId;
    const QString photoId;
    const QString thumbnailPath;
};
