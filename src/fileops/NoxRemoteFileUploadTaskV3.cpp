/*
 * Uploads a local file to the phone through the relay from a resume offset, hashing the whole file
 * and choosing the request form by the bytes left after the offset.
 */
#include "NoxRemoteFileUploadTaskV3.h"

#include <QFileInfo>

#include "NoxFileChecksum.h"

namespace {
constexpr int kChecksumVersion = 1;
}

NoxRemoteFileUploadTaskV3::NoxRemoteFileUploadTaskV3(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                                     const QString& localPath, const QString& remoteName, int category,
                                                     const QString& remotePath, int valid, qint64 offset,
                                                     const QString& uploadFid, QObject* parent)
    : NoxRemoteFileTask(taskId, Upload, toUid, toDeviceType, deviceId, kRelayVersion, parent), m_offset(offset),
      m_valid(valid), m_category(category), m_localPath(localPath), m_remotePath(remotePath), m_remoteName(remoteName),
      m_uploadFid(uploadFid)
{
}

NoxClientHelper::UploadForm NoxRemoteFileUploadTaskV3::formFor(qint64 remaining)
{
    // Example: a 30000000-byte file at offset 25000000 leaves 5000000, not above 10485760, so
    // Buffered; at offset 0 it streams.
    return remaining > kLargeRemainder ? NoxClientHelper::UploadForm::Streaming : NoxClientHelper::UploadForm::Buffered;
}

void NoxRemoteFileUploadTaskV3::execute()
{
    setRunning();
    const QString checksum = fileChecksum(m_localPath, kChecksumVersion);
    // QFileInfo gives 0 for a missing file, so the remainder can go negative and then counts as
    // buffered.
    const qint64 remaining = QFileInfo(m_localPath).size() - m_offset;
    NoxClientHelper::instance()->uploadFileV3(
        taskId(), toUid(), deviceId(), toDeviceType(), formFor(remaining), m_localPath, m_category, m_remotePath,
        m_offset, m_valid, kChecksumVersion, checksum, m_uploadFid, progressReport(), codeResult(true));
}
