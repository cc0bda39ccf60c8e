/*
 * Builds a relayed download of one phone file and, when run, passes every stored field unchanged
 * to the client helper's getFileV3. The helper writes to the local path from the offset it resumes
 * at, and reports through the base task's progress and code callbacks. The checksum and its
 * version are the ones recorded by earlier attempts.
 */
#include "NoxRemoteFileDownloadTaskV3.h"

NoxRemoteFileDownloadTaskV3::NoxRemoteFileDownloadTaskV3(int taskId, int toUid, int toDeviceType,
                                                         const QString& deviceId, int category,
                                                         const QString& remotePath, const QString& localPath,
                                                         qint64 haveRead, int csVersion, const QString& checksum,
                                                         QObject* parent)
    : NoxRemoteFileTask(taskId, Download, toUid, toDeviceType, deviceId, kRelayVersion, parent), m_haveRead(haveRead),
      m_csVersion(csVersion), m_category(category), m_remotePath(remotePath), m_localPath(localPath),
      m_checksum(checksum)
{
}

void NoxRemoteFileDownloadTaskV3::execute()
{
    setRunning();
    // The client resumes from what the partial file holds; haveRead is the record's view of it.
    NoxClientHelper::instance()->getFileV3(taskId(), toUid(), deviceId(), toDeviceType(), m_category, m_remotePath,
                                           m_localPath, m_checksum, m_csVersion, progressReport(), codeResult(true));
}
