#pragma once

#include "NoxBackupTask.h"

// Asks a phone for its albums and photos; the answer object is the result's data.
class NoxBackupPhotoReqTask : public NoxBackupTask
{
    Q_OBJECT
public:
    NoxBackupPhotoReqTask(int taskId, int toUid, int toDeviceType, const QString& deviceId, const QString& deviceName,
                          const QString& url, bool lan, const QString& baseFolder, QObject* backupOperator);

    void execute() override;

    bool lan() const { return m_lan; }
    QString baseFolder() const { return m_baseFolder; }

private:
    const bool m_lan;
    const QString m_baseFolder;
};
