#include "NoxRemoteFileTmpFileTaskV3.h"

NoxRemoteFileTmpFileTaskV3::NoxRemoteFileTmpFileTaskV3(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                                       int category, const QString& remotePath,
                                                       const QString& localPath, QObject* parent)
    : NoxRemoteFileTask(taskId, TmpFile, toUid, toDeviceType, deviceId, kRelayVersion, parent), m_category(category),
      m_remotePath(remotePath), m_localPath(localPath)
{
}

void NoxRemoteFileTmpFileTaskV3::execute()
{
    setRunning();
    // Always the whole file: a copy left from before may belong to another version.
    // The progress callback is the shared one, since the client keeps one per operation.
    NoxClientHelper::instance()->getFileV3(taskId(), toUid(), deviceId(), toDeviceType(), m_category, m_remotePath,
                                           m_localPath, QString(), -1, progressReport(), codeResult(true));
}
