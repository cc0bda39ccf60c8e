/*
 * Creates one folder on a relayed phone, addressed by user, device and device type. execute hands
 * the category and path to the helper, and the reply arrives through the code callback.
 */
#include "NoxRemoteFileMkdirTaskV3.h"

NoxRemoteFileMkdirTaskV3::NoxRemoteFileMkdirTaskV3(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                                   int category, const QString& path, QObject* parent)
    : NoxRemoteFileTask(taskId, Mkdir, toUid, toDeviceType, deviceId, kRelayVersion, parent), m_category(category),
      m_path(path)
{
}

void NoxRemoteFileMkdirTaskV3::execute()
{
    setRunning();
    NoxClientHelper::instance()->newFolderV3(taskId(), toUid(), deviceId(), toDeviceType(), m_category, m_path,
                                             codeResult(true));
}
