/*
 * Declares the relayed category listing task, which needs only the addressing data the base task
 * already keeps.
 */
#pragma once

#include <QString>

#include "NoxRemoteFileTask.h"

// Lists the phone's storage categories.
class NoxRemoteFileGetCategoryIndexTaskV3 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileGetCategoryIndexTaskV3(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                        QObject* parent = nullptr);

    void execute() override;
};
