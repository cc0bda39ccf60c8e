/*
 * Requests the category list through the relay, addressed by user id, device id and device type
 * instead of a URL. The answer comes back through the base task's category callback.
 */
#include "NoxRemoteFileGetCategoryIndexTaskV3.h"

NoxRemoteFileGetCategoryIndexTaskV3::NoxRemoteFileGetCategoryIndexTaskV3(int taskId, int toUid, int toDeviceType,
                                                                         const QString& deviceId, QObject* parent)
    : NoxRemoteFileTask(taskId, GetCategoryIndex, toUid, toDeviceType, deviceId, kRelayVersion, parent)
{
}

void NoxRemoteFileGetCategoryIndexTaskV3::execute()
{
    setRunning();
    NoxClientHelper::instance()->listCategoryV3(taskId(), toUid(), deviceId(), toDeviceType(), categoryResult(true));
}
