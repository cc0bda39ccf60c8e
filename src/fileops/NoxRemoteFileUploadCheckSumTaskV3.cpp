/*
 * Asks the phone through the relay what it already holds of an upload and judges that against the
 * local file. The callback finds this task by id, records the verdict with judge and only then
 * reports the finish to the V3 handler, so the operator reads matched and haveRead already set.
 */
#include "NoxRemoteFileUploadCheckSumTaskV3.h"

#include <QFileInfo>

#include "NoxFileChecksum.h"
#include "NoxRemoteFileOperator.h"

NoxRemoteFileUploadCheckSumTaskV3::NoxRemoteFileUploadCheckSumTaskV3(int taskId, int toUid, int toDeviceType,
                                                                     const QString& deviceId, const QString& localPath,
                                                                     const QString& extra, int category,
                                                                     const QString& remotePath,
                                                                     const QString& uploadFid, QObject* parent)
    : NoxRemoteFileTask(taskId, UploadCheckSum, toUid, toDeviceType, deviceId, kRelayVersion, parent),
      m_category(category), m_localPath(localPath), m_remotePath(remotePath), m_extra(extra), m_uploadFid(uploadFid)
{
}

void NoxRemoteFileUploadCheckSumTaskV3::execute()
{
    setRunning();
    // The client keeps one checksum callback for all queries in flight, so the answer finds
    // its task by id rather than through a pointer bound here.
    NoxClientHelper::instance()->askChecksumV3(
        taskId(), toUid(), deviceId(), toDeviceType(), QFileInfo(m_localPath).fileName(), m_category, m_remotePath,
        m_uploadFid, [](int id, int code, int csVersion, const QString& checksum, qint64 haveRead) {
            NoxRemoteFileOperator* op = NoxRemoteFileOperator::existing();
            if (!op)
                return;
            // A null cast, when no task of this class has the id, skips the verdict but not the
            // finish.
            if (auto* task = qobject_cast<NoxRemoteFileUploadCheckSumTaskV3*>(op->findTask(id)))
                task->judge(code, csVersion, checksum, haveRead);
            op->onTaskFinishedV3(id, code, nullptr);
        });
}

void NoxRemoteFileUploadCheckSumTaskV3::judge(int code, int csVersion, const QString& checksum, qint64 haveRead)
{
    // Hashing runs only on a successful answer that named a checksum, and in the checksum version
    // the phone reported, so the two strings are comparable.
    const QString local = code == 0 && !checksum.isEmpty() ? fileChecksum(m_localPath, csVersion) : QString();
    m_matched = !local.isEmpty() && local == checksum && haveRead >= 0;
    m_haveRead = m_matched ? haveRead : 0;
}
