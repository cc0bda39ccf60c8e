/*
 * Declares a LAN task that fetches a whole remote file for opening, keeping its category, remote
 * path and local path so whoever handles the answer can read them back from the task.
 */
#pragma once

#include <QString>

#include "NoxRemoteFileTask.h"

// Fetches a whole remote file into the temporary folder to open it.
class NoxRemoteFileTmpFileTaskV2 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileTmpFileTaskV2(int taskId, const QString& deviceId, const QString& url, int category,
                               const QString& remotePath, const QString& localPath, QObject* parent = nullptr);

    void execute() override;

    int category() const { return m_category; }
    QString remotePath() const { return m_remotePath; }
    QString localPath() const { return m_localPath; }

private:
    int m_category;
    QString m_remotePath;
    QString m_localPath;
};
