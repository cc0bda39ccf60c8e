/*
 * Lists every path below one remote folder over the local network to feed a group download. The
 * group id and both paths are kept so the operator can match the answer to its group and map
 * remote paths into the local folder.
 */
#include "NoxRemoteFileGetSubListTaskV2.h"

NoxRemoteFileGetSubListTaskV2::NoxRemoteFileGetSubListTaskV2(int taskId, int groupId, const QString& deviceId,
                                                             const QString& url, int category,
                                                             const QString& remotePath, const QString& localPath,
                                                             QObject* parent)
    : NoxRemoteFileTask(taskId, GetSubList, url, kLanVersion, parent), m_groupId(groupId), m_category(category),
      m_remotePath(remotePath), m_localPath(localPath)
{
    setDeviceId(deviceId);
}

void NoxRemoteFileGetSubListTaskV2::execute()
{
    setRunning();
    // The helper accepts several folders, but this task always sends exactly one.
    NoxClientHelper::instance()->getMultiSubPathsV2(taskId(), url(), m_category, QStringList{m_remotePath},
                                                    subPathsResult(false));
}
