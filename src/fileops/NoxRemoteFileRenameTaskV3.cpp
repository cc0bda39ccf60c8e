/*
 * Sends one rename through the relay: the phone is named by uid, device type and device id rather
 * than a url, and execute marks the task running before asking the client helper.
 */
#include "NoxRemoteFileRenameTaskV3.h"

NoxRemoteFileRenameTaskV3::NoxRemoteFileRenameTaskV3(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                                     int category, const QString& path, const QString& newName,
                                                     QObject* parent)
    : NoxRemoteFileTask(taskId, Rename, toUid, toDeviceType, deviceId, kRelayVersion, parent), m_category(category),
      m_path(path), m_newName(newName)
{
}

void NoxRemoteFileRenameTaskV3::execute()
{
    setRunning();
    // The helper takes the device id before the device type, the reverse of the constructor's
    // order.
    NoxClientHelper::instance()->renameFileV3(taskId(), toUid(), deviceId(), toDeviceType(), m_category, m_path,
                                              m_newName, codeResult(true));
}
