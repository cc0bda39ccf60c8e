/*
 * Deletes paths on a phone addressed by user id, device type and device id under kRelayVersion
 * instead of a LAN URL; unlike the V2 delete it passes true to fileListResult.
 */
#include "NoxRemoteFileDeleteTaskV3.h"

NoxRemoteFileDeleteTaskV3::NoxRemoteFileDeleteTaskV3(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                                     int category, const QStringList& paths, QObject* parent)
    : NoxRemoteFileTask(taskId, Delete, toUid, toDeviceType, deviceId, kRelayVersion, parent), m_category(category),
      m_paths(paths)
{
}

void NoxRemoteFileDeleteTaskV3::execute()
{
    setRunning();
    NoxClientHelper::instance()->deleteFileV3(taskId(), toUid(), deviceId(), toDeviceType(), m_category, m_paths,
                                              fileListResult(true));
}
