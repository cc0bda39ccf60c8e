/*
 * Declares the delete task that reaches a phone by user id, device type and device id, keeping the
 * category and path list it was given and exposing them read-only.
 */
#pragma once

#include <QString>
#include <QStringList>

#include "NoxRemoteFileTask.h"

// Deletes files on the phone.
class NoxRemoteFileDeleteTaskV3 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileDeleteTaskV3(int taskId, int toUid, int toDeviceType, const QString& deviceId, int category,
                              const QStringList& paths, QObject* parent = nullptr);

    void execute() override;

    int category() const { return m_category; }
    QStringList paths() const { return m_paths; }

private:
    int m_category;
    QStringList m_paths;
};
