#pragma once

#include <QString>

#include "NoxRemoteFileTask.h"

// Asks the phone what it holds of an upload and judges whether that part continues the
// local file, so that the upload resumes from it or starts again at 0.
class NoxRemoteFileUploadCheckSumTaskV2 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileUploadCheckSumTaskV2(int taskId, const QString& deviceId, const QString& url, const QString& localPath,
                                      int category, const QString& remotePath, const QString& uploadFid,
                                      QObject* parent = nullptr);

    void execute() override;

    bool matched() const { return m_matched; }
    qint64 haveRead() const { return m_haveRead; }
    int category() const { return m_category; }
    QString localPath() const { return m_localPath; }
    QString remotePath() const { return m_remotePath; }
    QString uploadFid() const { return m_uploadFid; }

    // The verdict on the phone's answer: the part continues the local file only when the
    // phone named a part and its checksum is that of the local file in the same version.
    void judge(int code, int csVersion, const QString& checksum, qint64 haveRead);

private:
    bool m_matched = false;
    qint64 m_haveRead = 0;
    int m_category;
    QString m_localPath;
    QString m_remotePath;
    QString m_uploadFid;
};
