/*
 * Asks a phone-side copy job's progress over the LAN, naming the job by the copy task's id in
 * decimal, the same text NoxRemoteFileCopyTaskV2 sends when starting it.
 */
#include "NoxRemoteFileCopyProgressTaskV2.h"

NoxRemoteFileCopyProgressTaskV2::NoxRemoteFileCopyProgressTaskV2(int taskId, const QString& url, int copyTaskId,
                                                                 QObject* parent)
    : NoxRemoteFileTask(taskId, CopyProgress, url, kLanVersion, parent), m_copyTaskId(copyTaskId)
{
}

void NoxRemoteFileCopyProgressTaskV2::execute()
{
    setRunning();
    NoxClientHelper::instance()->copyFileProgressV2(taskId(), url(), QString::number(m_copyTaskId), copyResult());
}
