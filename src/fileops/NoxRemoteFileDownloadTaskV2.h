#pragma once

#include <QString>

#include "NoxRemoteFileTask.h"

// Downloads a remote file, resuming a partial download.
class NoxRemoteFileDownloadTaskV2 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileDownloadTaskV2(int taskId, const QString& deviceId, const QString& url, int category,
                                const QString& remotePath, const QString& localPath, qint64 haveRead, int csVersion,
                                const QString& checksum, QObject* parent = nullptr);

    void execute() override;

    qint64 haveRead() const { return m_haveRead; }
    int csVersion() const { return m_csVersion; }
    int category() const { return m_category; }
    QString remotePath() const { return m_remotePath; }
    QString localPath() const { return m_localPath; }
    QString checksum() const { return m_checksum; }

private:
    qint64 m_haveRead; // resume offset: what the partial file holds
    int m_csVersion;   // checksum version of the part received
    int m_category;
    QString m_remotePath;
    QString m_localPath;
    QString m_checksum; // checksum of the part received
};
