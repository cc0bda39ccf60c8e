/*
 * Deletes paths in one category on a phone reached through its LAN URL; the task also records the
 * device id, and the reply goes to the file-list result handler.
 */
#include "NoxRemoteFileDeleteTaskV2.h"

NoxRemoteFileDeleteTaskV2::NoxRemoteFileDeleteTaskV2(int taskId, const QString& deviceId, const QString& url,
                                                     int category, const QStringList& paths, QObject* parent)
    : NoxRemoteFileTask(taskId, Delete, url, kLanVersion, parent), m_category(category), m_paths(paths)
{
    setDeviceId(deviceId);
}

void NoxRemoteFileDeleteTaskV2::execute()
{
    setRunning();
    NoxClientHelper::instance()->deleteFileV2(taskId(), url(), m_category, m_paths, fileListResult(false));
}
