/*
 * Cancels a copy job on the phone over the LAN: execute marks the task running, then sends the
 * copy task's id as decimal text with a code result handler.
 */
#include "NoxRemoteFileCopyCancelTaskV2.h"

NoxRemoteFileCopyCancelTaskV2::NoxRemoteFileCopyCancelTaskV2(int taskId, const QString& url, int copyTaskId,
                                                             QObject* parent)
    : NoxRemoteFileTask(taskId, CopyCancel, url, kLanVersion, parent), m_copyTaskId(copyTaskId)
{
}

void NoxRemoteFileCopyCancelTaskV2::execute()
{
    setRunning();
    NoxClientHelper::instance()->cancelCopyFileV2(taskId(), url(), QString::number(m_copyTaskId), codeResult(false));
}
