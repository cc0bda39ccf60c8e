/*
 * Declares a relay task that fetches a whole remote file for opening, keeping its category, remote
 * path and local path so whoever handles the answer can read them back from the task.
 */
#pragma once

#include <QString>

#include "NoxRemoteFileTask.h"

// Fetches a whole remote file into the temporary folder to open it.
class NoxRemoteFileTmpFileTaskV3 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileTmpFileTaskV3(int taskId, int toUid, int toDeviceType, const QString& deviceId, int category,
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
