/*
 * Moves a set of phone paths into one folder through the relay, addressed by user, device and
 * device type. The answer arrives through the file-list callback, where only its code decides
 * whether cached copies of the sources are dropped.
 */
#include "NoxRemoteFileMoveTaskV3.h"

NoxRemoteFileMoveTaskV3::NoxRemoteFileMoveTaskV3(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                                 int srcCategory, const QStringList& srcPaths, int dstCategory,
                                                 const QString& dstPath, QObject* parent)
    : NoxRemoteFileTask(taskId, Move, toUid, toDeviceType, deviceId, kRelayVersion, parent), m_srcCategory(srcCategory),
      m_dstCategory(dstCategory), m_srcPaths(srcPaths), m_dstPath(dstPath)
{
}

void NoxRemoteFileMoveTaskV3::execute()
{
    setRunning();
    NoxClientHelper::instance()->moveFileV3(taskId(), toUid(), deviceId(), toDeviceType(), m_srcCategory, m_srcPaths,
                                            m_dstCategory, m_dstPath, fileListResult(true));
}
