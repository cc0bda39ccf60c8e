/*
 * Asks for a thumbnail through the relay, addressed by owner, device id and device type; the code
 * answer reaches the operator's V3 handler by task id.
 */
#include "NoxRemoteFileThumbnailTaskV3.h"

NoxRemoteFileThumbnailTaskV3::NoxRemoteFileThumbnailTaskV3(int taskId, int toUid, int toDeviceType,
                                                           const QString& deviceId, int category,
                                                           const QString& remotePath, const QString& localPath,
                                                           QObject* parent)
    : NoxRemoteFileTask(taskId, Thumbnail, toUid, toDeviceType, deviceId, kRelayVersion, parent), m_category(category),
      m_remotePath(remotePath), m_localPath(localPath)
{
}

void NoxRemoteFileThumbnailTaskV3::execute()
{
    setRunning();
    // The argument order differs from the constructor's: the device id comes before the device
    // type.
    NoxClientHelper::instance()->getThumbnailV3(taskId(), toUid(), deviceId(), toDeviceType(), m_category, m_remotePath,
                                                m_localPath, codeResult(true));
}
