#pragma once

#include <QList>
#include <QPair>

#include "NoxBackupTask.h"

// The state of one album transfer to another phone: the photos it asked for, one upload at
// a time. The operator advances it; executing it sends nothing.
class NoxBackupPhotoTransferGroupTask : public NoxBackupTask
{
    Q_OBJECT
public:
    static constexpr int kFailureBudget = 5;
    // (photo id, name)
    using Photos = QList<QPair<QString, QString>>;

    NoxBackupPhotoTransferGroupTask(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                    const QString& deviceName, const QString& url, int fromDeviceType,
                                    const QString& sourceDeviceId, const QString& sourceFolder, const Photos& photos,
                                    QObject* backupOperator);

    void execute() override { setRunning(); }

    bool stopRequested = false;
    int budget = kFailureBudget;
    int total = 0;
    int failed = 0;
    int skipped = 0;
    int currentUploadId = -1;
    // Code of the last failed upload, reported when the budget runs out.
    int lastCode = 0;
    // The target was told already (the user stopped the transfer).
    bool endSent = false;
    const int fromDeviceType;
    const QString sourceDeviceId;
    const QString sourceFolder;
    Photos pending;
};
