#pragma once

#include <QString>

#include "NoxRemoteFileTask.h"

// Cancels a copy job on the phone.
class NoxRemoteFileCopyCancelTaskV2 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileCopyCancelTaskV2(int taskId, const QString& url, int copyTaskId, QObject* parent = nullptr);

    void execute() override;

    int copyTaskId() const { return m_copyTaskId; }

private:
    int m_copyTaskId; // the copy task whose job is cancelled
};
