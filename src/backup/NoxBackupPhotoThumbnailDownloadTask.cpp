/*
 * Fetches one thumbnail into thumbnailPath through the client helper's V2 call (LAN URL) or V3
 * call (user, device id, device type). The code comes back through finishById by task id.
 */
#include "NoxBackupPhotoThumbnailDownloadTask.h"

#include "NoxClientHelper.h"
#include "NoxUtils.h"

NoxBackupPhotoThumbnailDownloadTask::NoxBackupPhotoThumbnailDownloadTask(
    int taskId, int toUid, int toDeviceType, const QString& deviceId, const QString& deviceName, const QString& url,
    bool lan, int groupId, const QString& photoId, const QString& thumbnailPath, QObject* backupOperator)
    : NoxBackupTask(taskId, ThumbnailDownload, toUid, toDeviceType, deviceId, deviceName, url, backupOperator),
      lan(lan), groupId(groupId), photoId(photoId), thumbnailPath(thumbnailPath)
{
}

void NoxBackupPhotoThumbnailDownloadTask::execute()
{
    setRunning();
    // Creates the folder of thumbnailPath before the client is asked to write there.
    NoxUtils::makeParentPath(thumbnailPath);
    auto done = [](int id, int code) { finishById(id, code); };
    if (lan)
        client()->downloadBackupPhotoThumbnailV2(m_taskId, m_url, photoId, thumbnailPath, done);
    else
        client()->downloadBackupPhotoThumbnailV3(m_taskId, m_toUid, m_deviceId, m_toDeviceType, photoId, thumbnailPath,
                                                 done);
}
