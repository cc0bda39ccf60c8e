/*
 * Asks a phone reached by URL for its category list. The device id is set after construction
 * because this base constructor takes none, and the answer returns through the category callback.
 */
#include "NoxRemoteFileGetCategoryIndexTask.h"

NoxRemoteFileGetCategoryIndexTask::NoxRemoteFileGetCategoryIndexTask(int taskId, const QString& deviceId,
                                                                     const QString& url, QObject* parent)
    : NoxRemoteFileTask(taskId, GetCategoryIndex, url, kLanVersion, parent)
{
    setDeviceId(deviceId);
}

void NoxRemoteFileGetCategoryIndexTask::execute()
{
    setRunning();
    NoxClientHelper::instance()->listCategoryV2(taskId(), url(), categoryResult(false));
}
