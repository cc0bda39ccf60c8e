/*
 * Declares the URL-addressed category listing task. It holds no fields beyond what the base task
 * stores.
 */
#pragma once

#include <QString>

#include "NoxRemoteFileTask.h"

// Lists the phone's storage categories.
class NoxRemoteFileGetCategoryIndexTask : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileGetCategoryIndexTask(int taskId, const QString& deviceId, const QString& url,
                                      QObject* parent = nullptr);

    void execute() override;
};
