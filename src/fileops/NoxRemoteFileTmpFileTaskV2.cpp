#include "NoxRemoteFileTmpFileTaskV2.h"

NoxRemoteFileTmpFileTaskV2::NoxRemoteFileTmpFileTaskV2(int taskId, const QString& deviceId, const QString& url,
                                                       int category, const QString& remotePath,
                                                       const QString& localPath, QObject* parent)
    : NoxRemoteFileTask(taskId, TmpFile, url, kLanVersion, parent), m_category(category), m_remotePath(remotePath),
      m_localPath(localPath)
{
    setDeviceId(deviceId);
}

void NoxRemoteFileTmpFileTaskV2::execute()
{
    setRunning();
    // Always the whole file: a copy left from before may belong to another version.
    // The progress callback is the shared one, since the client keeps one per operation.
    NoxClientHelper::instance()->getFileV2(taskId(), url(), m_category, m_remotePath, m_localPath, QString(), -1,
                                           progressReport(), codeResult(false));
}
