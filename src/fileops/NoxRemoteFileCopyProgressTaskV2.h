#pragma once

#include <QString>

#include "NoxRemoteFileTask.h"

// Asks how far a copy job on the phone has come.
class NoxRemoteFileCopyProgressTaskV2 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileCopyProgressTaskV2(int taskId, const QString& url, int copyTaskId, QObject* parent = nullptr);

    void execute() override;

    int copyTaskId() const { return m_copyTaskId; }

private:
    int m_copyTaskId; // the copy task whose job is asked about
};
