#pragma once

#include <QJsonObject>

#include "NoxBackupTask.h"

// Sends one backed-up photo to the target phone of an album transfer: asks what the phone
// already holds of it, then uploads the rest. A photo without a local file is skipped on
// the phone instead.
class NoxBackupPhotoTransferUploadTask : public NoxBackupTask
{
    Q_OBJECT
public:
    NoxBackupPhotoTransferUploadTask(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                     const QString& deviceName, const QString& url, bool lan, int groupId,
                                     int fromDeviceType, const QString& fromDeviceId, const QString& photoId,
                                     const QString& photoName, const QString& localPath, const QString& checksum,
                                     int csVersion, QObject* backupOperator);

    void execute() override;

    // Where the upload starts after the phone's askPhoto answer: what it holds ("haveRead"),
    // unless its checksum or version is not the local file's, or what it claims does not fit
    // the local file; then from the start.
    static qint64 resumeOffset(const QJsonObject& answer, const QString& checksum, int csVersion, qint64 fileSize);

    const bool lan;
    const int groupId;
    const int fromDeviceType;
    const QString fromDeviceId;
    const QString photoId;
    const QString photoName;
    const QString localPath;
    const QString checksum;
    const int csVersion;

private:
    void onAskAnswer(int code, const QJsonObject& answer);
};
