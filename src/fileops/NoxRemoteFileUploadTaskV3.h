#pragma once

#include <QString>

#include "NoxRemoteFileTask.h"

// Uploads a local file into a phone folder from a resume offset.
class NoxRemoteFileUploadTaskV3 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    // Above this many bytes still to send the upload streams; up to it, one buffered request.
    static constexpr qint64 kLargeRemainder = 10485760;

    NoxRemoteFileUploadTaskV3(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                              const QString& localPath, const QString& remoteName, int category,
                              const QString& remotePath, int valid, qint64 offset, const QString& uploadFid,
                              QObject* parent = nullptr);

    void execute() override;

    // The form for what is left to send.
    static NoxClientHelper::UploadForm formFor(qint64 remaining);

    qint64 offset() const { return m_offset; }
    int valid() const { return m_valid; }
    int category() const { return m_category; }
    QString localPath() const { return m_localPath; }
    QString remotePath() const { return m_remotePath; }
    QString remoteName() const { return m_remoteName; }
    QString uploadFid() const { return m_uploadFid; }

private:
    qint64 m_offset;
    int m_valid; // 1 when the phone's part continues the local file
    int m_category;
    QString m_localPath;
    QString m_remotePath;
    QString m_remoteName; // the local file's name, as the phone will call it
    QString m_uploadFid;
};
