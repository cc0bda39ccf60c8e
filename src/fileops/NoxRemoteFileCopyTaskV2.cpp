/*
 * Starts a copy job on the phone over the LAN, from source paths in one category to a destination
 * path in another.
 */
#include "NoxRemoteFileCopyTaskV2.h"

NoxRemoteFileCopyTaskV2::NoxRemoteFileCopyTaskV2(int taskId, const QString& url, int srcCategory,
                                                 const QStringList& srcPaths, int dstCategory, const QString& dstPath,
                                                 QObject* parent)
    : NoxRemoteFileTask(taskId, Copy, url, kLanVersion, parent), m_srcCategory(srcCategory), m_dstCategory(dstCategory),
      m_dstPath(dstPath), m_srcPaths(srcPaths)
{
}

void NoxRemoteFileCopyTaskV2::execute()
{
    setRunning();
    // This task's own id, as decimal text, names the job, so progress and cancel tasks given this
    // id reach the same job.
    NoxClientHelper::instance()->copyFileV2(taskId(), url(), QString::number(taskId()), m_srcCategory, m_srcPaths,
                                            m_dstCategory, m_dstPath, copyResult());
}
