/*
 * Sends one rename over the LAN: execute marks the task running, then hands the task id, url,
 * category, path and new name to the client helper.
 */
#include "NoxRemoteFileRenameTaskV2.h"

NoxRemoteFileRenameTaskV2::NoxRemoteFileRenameTaskV2(int taskId, const QString& deviceId, const QString& url,
                                                     int category, const QString& path, const QString& newName,
                                                     QObject* parent)
    : NoxRemoteFileTask(taskId, Rename, url, kLanVersion, parent), m_category(category), m_path(path),
      m_newName(newName)
{
    // The LAN base constructor takes no device id, so it is set here.
    setDeviceId(deviceId);
}

void NoxRemoteFileRenameTaskV2::execute()
{
    setRunning();
    NoxClientHelper::instance()->renameFileV2(taskId(), url(), m_category, m_path, m_newName, codeResult(false));
}
