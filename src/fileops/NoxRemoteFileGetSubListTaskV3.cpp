/*
 * Lists every path below one remote folder through the relay for a group download. The group id
 * and both paths are stored so the result handler can find the group and place each listed file
 * under the local folder.
 */
#include "NoxRemoteFileGetSubListTaskV3.h"

NoxRemoteFileGetSubListTaskV3::NoxRemoteFileGetSubListTaskV3(int taskId, int groupId, int toUid, int toDeviceType,
                                                             const QString& deviceId, int category,
                                                             const QString& remotePath, const QString& localPath,
                                                             QObject* parent)
    : NoxRemoteFileTask(taskId, GetSubList, toUid, toDeviceType, deviceId, kRelayVersion, parent), m_groupId(groupId),
      m_category(category), m_remotePath(remotePath), m_localPath(localPath)
{
}

void NoxRemoteFileGetSubListTaskV3::execute()
{
    setRunning();
    // The helper takes a list of folders, but this task always sends exactly one.
    NoxClientHelper::instance()->getMultiSubPathsV3(taskId(), toUid(), deviceId(), toDeviceType(), m_category,
                                                    QStringList{m_remotePath}, subPathsResult(true));
}
