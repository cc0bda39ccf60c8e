#pragma once

#include <QList>

#include "NoxBackupPhotoInfo.h"
#include "NoxBackupTask.h"

// The state of one device's backup: the photos still to come and the failures so far. The
// operator advances it one download at a time; executing it sends nothing.
class NoxBackupPhotoGroupTask : public NoxBackupTask
{
    Q_OBJECT
public:
    // Failures in a row that end a backup; every success restores the budget.
    static constexpr int kFailureBudget = 5;

    NoxBackupPhotoGroupTask(int taskId, int toUid, int toDeviceType, const QString& deviceId, const QString& deviceName,
                            const QString& url, int total, const QString& photoFolder,
                            const QList<NoxBackupPhotoInfo>& pending, QObject* backupOperator);

    void execute() override { setRunning(); }

    bool stopRequested = false;
    int budget = kFailureBudget;
    int total = 0;
    int failed = 0;
    QString photoFolder;
    QList<NoxBackupPhotoInfo> pending;
};
