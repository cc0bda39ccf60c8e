/*
 * Lists one phone folder by URL. The reply returns through the file-list callback, together with
 * an album id derived from category and path.
 */
#include "NoxRemoteFileGetFileListTaskV2.h"

NoxRemoteFileGetFileListTaskV2::NoxRemoteFileGetFileListTaskV2(int taskId, const QString& deviceId, const QString& url,
                                                               int category, const QString& path, QObject* parent)
    : NoxRemoteFileTask(taskId, GetFileList, url, kLanVersion, parent), m_category(category), m_path(path)
{
    setDeviceId(deviceId);
}

void NoxRemoteFileGetFileListTaskV2::execute()
{
    setRunning();
    NoxClientHelper::instance()->getDirectoryV2(taskId(), url(), m_category, m_path, collectionId(),
                                                fileListResult(false));
}

QString NoxRemoteFileGetFileListTaskV2::collectionId() const
{
    // Only a non-empty path other than "/" in the album category counts as an album id. For
    // example, "/" or any path in another category gives an empty string.
    if (m_category != NoxClientHelper::kAlbumCategory || m_path.isEmpty() || m_path == QLatin1String("/"))
        return QString();
    return m_path;
}
