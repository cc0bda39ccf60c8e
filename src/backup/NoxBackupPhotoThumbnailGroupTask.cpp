#include "NoxBackupPhotoThumbnailGroupTask.h"

// Stores the given pairs as the pending list. The other fields are the base task's, addressing one
// device by user, type, id and URL.
NoxBackupPhotoThumbnailGroupTask::NoxBackupPhotoThumbnailGroupTask(int taskId, int toUid, int toDeviceType,
                                                                   const QString& deviceId, const QString& deviceName,
                                                                   const QString& url, const Pairs& pairs,
                                                                   QObject* backupOperator)
    : NoxBackupTask(taskId, ThumbnailGroup, toUid, toDeviceType, deviceId, deviceName, url, backupOperator),
      pending(pairs)
{
}
