/*
 * Declares the relayed folder creation task. Category and path are exposed so the operator can key
 * the pending folder and report the path once the phone answers.
 */
#pragma once

#include <QString>

#include "NoxRemoteFileTask.h"

// Creates a folder on the phone.
class NoxRemoteFileMkdirTaskV3 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileMkdirTaskV3(int taskId, int toUid, int toDeviceType, const QString& deviceId, int category,
                             const QString& path, QObject* parent = nullptr);

    void execute() override;

    int category() const { return m_category; }
    QString path() const { return m_path; }

private:
    int m_category;
    QString m_path;
};
