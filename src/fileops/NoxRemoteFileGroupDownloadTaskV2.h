#pragma once

#include <QList>
#include <QMutex>
#include <QString>

#include "NoxRemoteFileTask.h"

class NoxRemoteFile;

// A group download being gathered: the files chosen and those found by the listings of the
// folders chosen, until every listing has answered and the group can start. Sends nothing.
class NoxRemoteFileGroupDownloadTaskV2 : public NoxRemoteFileTask
{
    Q_OBJECT
public:
    struct Entry
    {
        QString localPath;
        NoxRemoteFile* file; // owned by the group
    };

    // Takes ownership of the entries' files.
    NoxRemoteFileGroupDownloadTaskV2(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                     const QString& url, int category, const QList<Entry>& entries,
                                     const QString& localPath, const QList<int>& pendingTaskIds,
                                     QObject* parent = nullptr);
    ~NoxRemoteFileGroupDownloadTaskV2() override;

    // Only marks the group running.
    void execute() override;

    QMutex* mutex() { return &m_mutex; }
    QList<int> pendingTaskIds() const { return m_pendingTaskIds; }
    // Whether a listing of this group is still awaited; it is then struck off.
    bool takePending(int taskId) { return m_pendingTaskIds.removeOne(taskId); }
    bool hasPending() const { return !m_pendingTaskIds.isEmpty(); }
    const QList<Entry>& entries() const { return m_entries; }
    // Takes ownership of file.
    void addEntry(const QString& localPath, NoxRemoteFile* file) { m_entries.append({localPath, file}); }
    int category() const { return m_category; }
    QString localPath() const { return m_localPath; }

private:
    QMutex m_mutex;
    QList<int> m_pendingTaskIds;
    QList<Entry> m_entries;
    int m_category;
    QString m_localPath;
};
