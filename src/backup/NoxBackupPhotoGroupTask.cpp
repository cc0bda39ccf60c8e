/*
 * Constructs one device's backup state, taking total, photo folder and pending list as given. The
 * failure count and budget start at the class defaults.
 */
#include "NoxBackupPhotoGroupTask.h"

NoxBackupPhotoGroupTask::NoxBackupPhotoGroupTask(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                                 const QString& deviceName, const QString& url, int total,
                                                 const QString& photoFolder, const QList<NoxBackupPhotoInfo>& pending,
                                                 QObject* backupOperator)
    : NoxBackupTask(taskId, PhotoGroup, toUid, toDeviceType, deviceId, deviceName, url, backupOperator), total(total),
      photoFolder(photoFolder), pending(pending)
{
}
