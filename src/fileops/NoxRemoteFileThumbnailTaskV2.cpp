/*
 * Asks the phone over the LAN for a thumbnail saved to a local path; the answer carries only a
 * code, routed by task id.
 */
#include "NoxRemoteFileThumbnailTaskV2.h"

NoxRemoteFileThumbnailTaskV2::NoxRemoteFileThumbnailTaskV2(int taskId, const QString& deviceId, const QString& url,
                                                           int category, const QString& remotePath,
                                                           const QString& localPath, QObject* parent)
    : NoxRemoteFileTask(taskId, Thumbnail, url, kLanVersion, parent), m_category(category), m_remotePath(remotePath),
      m_localPath(localPath)
{
    // The LAN base constructor takes no device id, so it is set here.
    setDeviceId(deviceId);
}

void NoxRemoteFileThumbnailTaskV2::execute()
{
    setRunning();
    NoxClientHelper::instance()->getThumbnailV2(taskId(), url(), m_category, m_remotePath, m_localPath,
                                                codeResult(false));
}
