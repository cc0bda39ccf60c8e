/*
 * Downloads one file from a phone's LAN service into a local path, resuming a partial download.
 * The task carries the checksum and checksum version of the part already received, and execute
 * passes them along with a progress reporter and a code result handler.
 */
#include "NoxRemoteFileDownloadTaskV2.h"

NoxRemoteFileDownloadTaskV2::NoxRemoteFileDownloadTaskV2(int taskId, const QString& deviceId, const QString& url,
                                                         int category, const QString& remotePath,
                                                         const QString& localPath, qint64 haveRead, int csVersion,
                                                         const QString& checksum, QObject* parent)
    : NoxRemoteFileTask(taskId, Download, url, kLanVersion, parent), m_haveRead(haveRead), m_csVersion(csVersion),
      m_category(category), m_remotePath(remotePath), m_localPath(localPath), m_checksum(checksum)
{
    setDeviceId(deviceId);
}

void NoxRemoteFileDownloadTaskV2::execute()
{
    setRunning();
    // The client resumes from what the partial file holds; haveRead is the record's view of it.
    NoxClientHelper::instance()->getFileV2(taskId(), url(), m_category, m_remotePath, m_localPath, m_checksum,
                                           m_csVersion, progressReport(), codeResult(false));
}
