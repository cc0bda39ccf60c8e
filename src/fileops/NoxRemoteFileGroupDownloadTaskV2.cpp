/*
 * Holds a LAN group download's entries while folder listings are outstanding, and never sends a
 * request itself. The destructor deletes each entry's file, so a file handed to the group through
 * the constructor or addEntry must not be freed anywhere else.
 */
#include "NoxRemoteFileGroupDownloadTaskV2.h"

#include "NoxRemoteFile.h"

NoxRemoteFileGroupDownloadTaskV2::NoxRemoteFileGroupDownloadTaskV2(int taskId, int toUid, int toDeviceType,
                                                                   const QString& deviceId, const QString& url,
                                                                   int category, const QList<Entry>& entries,
                                                                   const QString& localPath,
                                                                   const QList<int>& pendingTaskIds, QObject* parent)
    : NoxRemoteFileTask(taskId, GroupDownload, toUid, toDeviceType, deviceId, url, kLanVersion, parent),
      m_pendingTaskIds(pendingTaskIds), m_entries(entries), m_category(category), m_localPath(localPath)
{
}

NoxRemoteFileGroupDownloadTaskV2::~NoxRemoteFileGroupDownloadTaskV2()
{
    for (const Entry& entry : m_entries)
        delete entry.file;
}

void NoxRemoteFileGroupDownloadTaskV2::execute()
{
    // Only the state changes. The operator decides when the group's downloads are queued.
    setRunning();
}
