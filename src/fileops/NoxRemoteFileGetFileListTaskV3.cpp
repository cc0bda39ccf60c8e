/*
 * Lists one phone folder through the relay, addressed by user, device and device type. execute
 * sends the category, the path and an album id derived from both, and the reply arrives through
 * the file-list callback.
 */
#include "NoxRemoteFileGetFileListTaskV3.h"

NoxRemoteFileGetFileListTaskV3::NoxRemoteFileGetFileListTaskV3(int taskId, int toUid, int toDeviceType,
                                                               const QString& deviceId, int category,
                                                               const QString& path, QObject* parent)
    : NoxRemoteFileTask(taskId, GetFileList, toUid, toDeviceType, deviceId, kRelayVersion, parent),
      m_category(category), m_path(path)
{
}

void NoxRemoteFileGetFileListTaskV3::execute()
{
    setRunning();
    NoxClientHelper::instance()->getDirectoryV3(taskId(), toUid(), deviceId(), toDeviceType(), m_category, m_path,
                                                collectionId(), fileListResult(true));
}

QString NoxRemoteFileGetFileListTaskV3::collectionId() const
{
    // A non-empty path other than "/" names an album only in the album category. "/" or any other
    // category yields an empty id.
    if (m_category != NoxClientHelper::kAlbumCategory || m_path.isEmpty() || m_path == QLatin1String("/"))
        return QString();
    return m_path;
}
