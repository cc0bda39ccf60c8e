/*
 * Uploads a local file to the phone over the LAN from a resume offset. execute hashes the whole
 * local file, picks a streaming or buffered request by the bytes left after the offset, and hands
 * both to the client with the shared progress and code callbacks.
 */
#include "NoxRemoteFileUploadTaskV2.h"

#include <QFileInfo>

#include "NoxFileChecksum.h"

namespace {
constexpr int kChecksumVersion = 1;
}

NoxRemoteFileUploadTaskV2::NoxRemoteFileUploadTaskV2(int taskId, const QString& deviceId, const QString& url,
                                                     const QString& localPath, int category, const QString& remotePath,
                                                     int valid, qint64 offset, const QString& uploadFid,
                                                     QObject* parent)
    : NoxRemoteFileTask(taskId, Upload, url, kLanVersion, parent), m_offset(offset), m_valid(valid),
      m_category(category), m_localPath(localPath), m_remotePath(remotePath), m_uploadFid(uploadFid)
{
    setDeviceId(deviceId);
}

NoxClientHelper::UploadForm NoxRemoteFileUploadTaskV2::formFor(qint64 remaining)
{
    // The test is strictly greater: a remainder equal to the limit still goes buffered.
    return remaining > kLargeRemainder ? NoxClientHelper::UploadForm::Streaming : NoxClientHelper::UploadForm::Buffered;
}

void NoxRemoteFileUploadTaskV2::execute()
{
    setRunning();
    // The checksum covers the whole file, not only the part after the offset.
    const QString checksum = fileChecksum(m_localPath, kChecksumVersion);
    const qint64 remaining = QFileInfo(m_localPath).size() - m_offset;
    NoxClientHelper::instance()->uploadFileV2(taskId(), url(), formFor(remaining), m_localPath, m_category,
                                              m_remotePath, m_offset, m_valid, kChecksumVersion, checksum, m_uploadFid,
                                              progressReport(), codeResult(false));
}
