/*
 * Uploads one backed-up photo to the target of an album transfer in two round trips. execute asks
 * the phone what it already holds; onAskAnswer turns that answer into a resume offset through
 * resumeOffset and starts the upload; the upload's callback then reports the task's result. A
 * photo with no local path is instead skipped on the phone, and the skip's code becomes the
 * result. Every callback finds its task by id, so an answer for a task that is already gone
 * reaches nothing.
 */
#include "NoxBackupPhotoTransferUploadTask.h"

#include <QFileInfo>

#include "NoxClientHelper.h"

NoxBackupPhotoTransferUploadTask::NoxBackupPhotoTransferUploadTask(
    int taskId, int toUid, int toDeviceType, const QString& deviceId, const QString& deviceName, const QString& url,
    bool lan, int groupId, int fromDeviceType, const QString& fromDeviceId, const QString& photoId,
    const QString& photoName, const QString& localPath, const QString& checksum, int csVersion, QObject* backupOperator)
    : NoxBackupTask(taskId, TransferUpload, toUid, toDeviceType, deviceId, deviceName, url, backupOperator), lan(lan),
      groupId(groupId), fromDeviceType(fromDeviceType), fromDeviceId(fromDeviceId), photoId(photoId),
      photoName(photoName), localPath(localPath), checksum(checksum), csVersion(csVersion)
{
}

void NoxBackupPhotoTransferUploadTask::execute()
{
    setRunning();
    NoxClientHelper* helper = client();
    // An empty localPath means this photo has no file here. The phone is told to skip it, and
    // neither the ask nor the upload follows.
    if (localPath.isEmpty()) {
        auto done = [](int id, int code) { finishById(id, code); };
        if (lan)
            helper->skipPhotoV2(m_taskId, m_url, fromDeviceId, fromDeviceType, photoId, done);
        else
            helper->skipPhotoV3(m_taskId, m_toUid, m_deviceId, m_toDeviceType, fromDeviceId, fromDeviceType, photoId,
                                done);
        return;
    }
    auto asked = [](int id, int code, const QJsonObject& answer) {
        if (auto* task = qobject_cast<NoxBackupPhotoTransferUploadTask*>(find(id)))
            task->onAskAnswer(code, answer);
    };
    if (lan)
        helper->askPhotoV2(m_taskId, m_url, fromDeviceId, fromDeviceType, photoId, asked);
    else
        helper->askPhotoV3(m_taskId, m_toUid, m_deviceId, m_toDeviceType, fromDeviceId, fromDeviceType, photoId, asked);
}

// Example: local checksum c1, version 2, a 1000-byte file. An answer of haveRead 400 with checksum
// c1 and csVersion 2 gives 400. haveRead 1200, a negative haveRead, another checksum, or a missing
// csVersion (read as -1) all give 0.
qint64 NoxBackupPhotoTransferUploadTask::resumeOffset(const QJsonObject& answer, const QString& checksum, int csVersion,
                                                      qint64 fileSize)
{
    const qint64 haveRead = static_cast<qint64>(answer.value(QStringLiteral("haveRead")).toDouble(0));
    if (answer.value(QStringLiteral("checksum")).toString() != checksum ||
        answer.value(QStringLiteral("csVersion")).toInt(-1) != csVersion)
        return 0;
    if (haveRead < 0 || haveRead > fileSize)
        return 0;
    return haveRead;
}

void NoxBackupPhotoTransferUploadTask::onAskAnswer(int code, const QJsonObject& answer)
{
    // A failed ask ends the task with the code the client reported, and nothing is uploaded.
    if (code != 0) {
        finish(code);
        return;
    }
    // A file that is gone reads as size 0; resumeOffset then gives 0, and the Buffered form is
    // chosen unless kHandOverBytes is negative.
    const qint64 size = QFileInfo(localPath).size();
    const qint64 offset = resumeOffset(answer, checksum, csVersion, size);
    // What is left travels streamed when it is large; the client hands the last part over
    // to an in-memory request by itself.
    const auto form = size - offset > NoxClientHelper::kHandOverBytes ? NoxClientHelper::UploadForm::Streaming
                                                                      : NoxClientHelper::UploadForm::Buffered;
    // Progress is not passed on; only the final code of the upload becomes the result.
    auto progress = [](int, qint64, qint64) {};
    auto done = [](int id, int code) { finishById(id, code); };
    if (lan)
        client()->uploadBackupPhotoV2(m_taskId, m_url, form, localPath, fromDeviceId, fromDeviceType, photoId,
                                      photoName, offset, csVersion, checksum, progress, done);
    else
        client()->uploadBackupPhotoV3(m_taskId, m_toUid, m_deviceId, m_toDeviceType, form, localPath, fromDeviceId,
                                      fromDeviceType, photoId, photoName, offset, csVersion, checksum, progress, done);
}
