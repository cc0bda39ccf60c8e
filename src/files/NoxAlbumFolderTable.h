#pragma once

#include <QHash>
#include <QString>

// Display names and sort priorities of the well-known folders of a phone's album category,
// keyed by folder path. One instance for the process, read-only once built.
class NoxAlbumFolderTable
{
public:
    static NoxAlbumFolderTable& instance();

    bool hasDisplayName(const QString& path) const { return m_names.contains(path); }
    // The display name of a known folder, otherwise the fallback.
    QString displayName(const QString& path, const QString& fallback = QString()) const;
    // Higher sorts first; folders not in the table have 0.
    int priority(const QString& path) const { return m_priorities.value(path, 0); }

    NoxAlbumFolderTable(const NoxAlbumFolderTable&) = delete;
    NoxAlbumFolderTable& operator=(const NoxAlbumFolderTable&) = delete;

private:
    NoxAlbumFolderTable();

    QHash<QString, QString> m_names;
    QHash<QString, int> m_priorities;
};
