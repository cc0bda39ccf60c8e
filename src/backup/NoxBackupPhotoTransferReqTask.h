#pragma once

#include <QJsonObject>

#include "NoxBackupTask.h"

// Offers backed-up albums to another phone; its answer (which photos it still needs) is
// the result's data.
class NoxBackupPhotoTransferReqTask : public NoxBackupTask
{
    Q_OBJECT
public:
    NoxBackupPhotoTransferReqTask(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                  const QString& deviceName, const QString& url, bool lan, int fromDeviceType,
                                  const QString& fromDeviceId, const QString& sourceFolder, const QJsonObject& request,
                                  QObject* backupOperator);

    void execute() override;

    const bool lan;
    // The phone whose backup is sent, as the target knows it.
    const int fromDeviceType;
    const QString fromDeviceId;
    const QString sourceFolder;
    const QJsonObject request;
    // Set when the user stopped it: its late answer is then of no interest.
    bool stopped = false;
};
