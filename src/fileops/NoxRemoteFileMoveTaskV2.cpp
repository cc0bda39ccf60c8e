/*
 * Moves a set of phone paths into one destination folder, possibly across categories, over the
 * local network. The reply returns through the file-list callback, and the operator uses only its
 * code to drop cache entries and report the move.
 */
#include "NoxRemoteFileMoveTaskV2.h"

NoxRemoteFileMoveTaskV2::NoxRemoteFileMoveTaskV2(int taskId, const QString& deviceId, const QString& url,
                                                 int srcCategory, const QStringList& srcPaths, int dstCategory,
                                                 const QString& dstPath, QObject* parent)
    : NoxRemoteFileTask(taskId, Move, url, kLanVersion, parent), m_srcCategory(srcCategory), m_dstCategory(dstCategory),
      m_srcPaths(srcPaths), m_dstPath(dstPath)
{
    setDeviceId(deviceId);
}

void NoxRemoteFileMoveTaskV2::execute()
{
    setRunning();
    NoxClientHelper::instance()->moveFileV2(taskId(), url(), m_srcCategory, m_srcPaths, m_dstCategory, m_dstPath,
                                            fileListResult(false));
}
