/*
 * Starts one photo download through the client helper, either over the LAN URL (V2) or addressed
 * by user, device id and device type (V3). Either way it passes the checksum and version it holds,
 * and the result code returns through finishById by task id.
 */
#include "NoxBackupPhotoDownloadTask.h"

#include "NoxClientHelper.h"

NoxBackupPhotoDownloadTask::NoxBackupPhotoDownloadTask(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                                       const QString& deviceName, const QString& url, int groupId,
                                                       const QString& photoId, const QString& photoName,
                                                       const QString& targetPath, qint64 photoTime,
                                                       const QString& checksum, int csVersion, bool lan,
                                                       QObject* backupOperator)
    : NoxBackupTask(taskId, PhotoDownload, toUid, toDeviceType, deviceId, deviceName, url, backupOperator),
      groupId(groupId), photoId(photoId), photoName(photoName), targetPath(targetPath), photoTime(photoTime),
      checksum(checksum), csVersion(csVersion), lan(lan)
{
}

void NoxBackupPhotoDownloadTask::execute()
{
    setRunning();
    // Progress reaches the operator through the client's updateBackupInfo.
    auto progress = [](int, qint64, qint64) {};
    // The callbacks capture nothing, so a result is routed only by the task id passed back.
    auto done = [](int id, int code) { finishById(id, code); };
    // lan is fixed at construction. m_url is used only on the LAN path, and m_toUid, m_deviceId
    // and m_toDeviceType only on the other.
    if (lan)
        client()->downloadBackupPhotoV2(m_taskId, m_url, photoId, targetPath, checksum, csVersion, progress, done);
    else
        client()->downloadBackupPhotoV3(m_taskId, m_toUid, m_deviceId, m_toDeviceType, photoId, targetPath, checksum,
                                        csVersion, progress, done);
}
