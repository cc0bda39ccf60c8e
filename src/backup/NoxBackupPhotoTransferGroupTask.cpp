/*
 * Builds the state of one album transfer: the base is registered as TransferGroup, total is fixed
 * at the number of photos asked for, and pending starts as a copy of that same list.
 */
#include "NoxBackupPhotoTransferGroupTask.h"

// total is taken from photos.size() here and never recomputed, so for three photos asked for it
// stays 3 whatever later happens to pending.
NoxBackupPhotoTransferGroupTask::NoxBackupPhotoTransferGroupTask(int taskId, int toUid, int toDeviceType,
                                                                 const QString& deviceId, const QString& deviceName,
                                                                 const QString& url, int fromDeviceType,
                                                                 const QString& sourceDeviceId,
                                                                 const QString& sourceFolder, const Photos& photos,
                                                                 QObject* backupOperator)
    : NoxBackupTask(taskId, TransferGroup, toUid, toDeviceType, deviceId, deviceName, url, backupOperator),
      total(photos.size()), fromDeviceType(fromDeviceType), sourceDeviceId(sourceDeviceId), sourceFolder(sourceFolder),
      pending(photos)
{
}
