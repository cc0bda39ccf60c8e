/*
 * Creates one folder on a phone reached by URL. The device id is set after construction, and the
 * answer code returns through the code callback.
 */
#include "NoxRemoteFileMkdirTaskV2.h"

NoxRemoteFileMkdirTaskV2::NoxRemoteFileMkdirTaskV2(int taskId, const QString& deviceId, const QString& url,
                                                   int category, const QString& path, QObject* parent)
    : NoxRemoteFileTask(taskId, Mkdir, url, kLanVersion, parent), m_category(category), m_path(path)
{
    setDeviceId(deviceId);
}

void NoxRemoteFileMkdirTaskV2::execute()
{
    setRunning();
    NoxClientHelper::instance()->newFolderV2(taskId(), url(), m_category, m_path, codeResult(false));
}
