#pragma once

#include <QList>
#include <QPair>

#include "NoxBackupTask.h"

// The videos of a backup whose thumbnails come from the phone, fetched one at a time.
class NoxBackupPhotoThumbnailGroupTask : public NoxBackupTask
{
    Q_OBJECT
public:
    // (photo id, thumbnail path)
    using Pairs = QList<QPair<QString, QString>>;

    NoxBackupPhotoThumbnailGroupTask(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                     const QString& deviceName, const QString& url, const Pairs& pairs,
                                     QObject* backupOperator);

    void execute() override { setRunning(); }

    Pairs pending;
    int currentDownloadId = -1;
};
