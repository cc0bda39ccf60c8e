/*
 * Holds a relayed group download's entries while its folder listings are still out, and sends
 * nothing itself. Each entry's file is deleted in the destructor, so every file given to the
 * group, at construction or later, belongs to it alone.
 */
#include "NoxRemoteFileGroupDownloadTaskV3.h"

#include "NoxRemoteFile.h"

NoxRemoteFileGroupDownloadTaskV3::NoxRemoteFileGroupDownloadTaskV3(int taskId, int toUid, int toDeviceType,
                                                                   const QString& deviceId, const QString& url,
                                                                   int category, const QList<Entry>& entries,
                                                                   const QString& localPath,
                                                                   const QList<int>& pendingTaskIds, QObject* parent)
    : NoxRemoteFileTask(taskId, GroupDownload, toUid, toDeviceType, deviceId, url, kRelayVersion, parent),
      m_pendingTaskIds(pendingTaskIds), m_entries(entries), m_category(category), m_localPath(localPath)
{
}

NoxRemoteFileGroupDownloadTaskV3::~NoxRemoteFileGroupDownloadTaskV3()
{
    for (const Entry& entry : m_entries)
        delete entry.file;
}

void NoxRemoteFileGroupDownloadTaskV3::execute()
{
    // Only marks the group running. The operator later reads its entries and queues one download
    // per file.
    setRunning();
}
