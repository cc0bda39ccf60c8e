/*
 * Declares the relay form of the rename task: the same three request fields, on a base built from
 * uid, device type and device id.
 */
#pragma once

#include <QString>

#include "NoxRemoteFileTask.h"

// Renames a file or folder on the phone.
class NoxRemoteFileRenameTaskV3 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileRenameTaskV3(int taskId, int toUid, int toDeviceType, const QString& deviceId, int category,
                              const QString& path, const QString& newName, QObject* parent = nullptr);

    void execute() override;

    // Each getter returns the value given to the constructor, unchanged.
    int category() const { return m_category; }
    QString path() const { return m_path; }
    QString newName() const { return m_newName; }

private:
    int m_category;
    QString m_path;
    QString m_newName;
};
