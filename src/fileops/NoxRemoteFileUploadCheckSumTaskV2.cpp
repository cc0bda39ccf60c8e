/*
 * Asks the phone over the LAN what it already holds of an upload and judges that against the local
 * file. The callback finds this task by id, records the verdict with judge and only then reports
 * the finish, so the operator reads matched and haveRead already set.
 */
#include "NoxRemoteFileUploadCheckSumTaskV2.h"

#include <QFileInfo>

#include "NoxFileChecksum.h"
#include "NoxRemoteFileOperator.h"

NoxRemoteFileUploadCheckSumTaskV2::NoxRemoteFileUploadCheckSumTaskV2(int taskId, const QString& deviceId,
                                                                     const QString& url, const QString& localPath,
                                                                     int category, const QString& remotePath,
                                                                     const QString& uploadFid, QObject* parent)
    : NoxRemoteFileTask(taskId, UploadCheckSum, url, kLanVersion, parent), m_category(category), m_localPath(localPath),
      m_remotePath(remotePath), m_uploadFid(uploadFid)
{
    setDeviceId(deviceId);
}

void NoxRemoteFileUploadCheckSumTaskV2::execute()
{
    setRunning();
    // The client keeps one checksum callback for all queries in flight, so the answer finds
    // its task by id rather than through a pointer bound here.
    NoxClientHelper::instance()->askChecksumV2(
        taskId(), url(), QFileInfo(m_localPath).fileName(), m_category, m_remotePath, m_uploadFid,
        [](int id, int code, int csVersion, const QString& checksum, qint64 haveRead) {
            NoxRemoteFileOperator* op = NoxRemoteFileOperator::existing();
            if (!op)
                return;
            // qobject_cast yields null when the id names no task or one of another class; the
            // finish is still reported.
            if (auto* task = qobject_cast<NoxRemoteFileUploadCheckSumTaskV2*>(op->findTask(id)))
                task->judge(code, csVersion, checksum, haveRead);
            op->onTaskFinishedV2(id, code, nullptr, nullptr);
        });
}

void NoxRemoteFileUploadCheckSumTaskV2::judge(int code, int csVersion, const QString& checksum, qint64 haveRead)
{
    const QString local = code == 0 && !checksum.isEmpty() ? fileChecksum(m_localPath, csVersion) : QString();
    // Example: code 0, equal checksums and haveRead 4096 give matched with 4096; haveRead -1 gives
    // not matched and 0.
    m_matched = !local.isEmpty() && local == checksum && haveRead >= 0;
    m_haveRead = m_matched ? haveRead : 0;
}
