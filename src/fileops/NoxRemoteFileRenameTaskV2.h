/*
 * Declares a rename task that reaches the phone by its url; the category, path and new name are
 * fixed at construction and only read afterwards.
 */
#pragma once

#include <QString>

#include "NoxRemoteFileTask.h"

// Renames a file or folder on the phone.
class NoxRemoteFileRenameTaskV2 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    NoxRemoteFileRenameTaskV2(int taskId, const QString& deviceId, const QString& url, int category,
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
