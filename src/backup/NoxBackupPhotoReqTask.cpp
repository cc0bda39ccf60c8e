/*
 * Sends the photo-list request over the LAN URL or by the device's user and type, and finishes the
 * task with the phone's answer object as data.
 */
#include "NoxBackupPhotoReqTask.h"

#include <QJsonObject>

#include "NoxClientHelper.h"

NoxBackupPhotoReqTask::NoxBackupPhotoReqTask(int taskId, int toUid, int toDeviceType, const QString& deviceId,
                                             const QString& deviceName, const QString& url, bool lan,
                                             const QString& baseFolder, QObject* backupOperator)
    : NoxBackupTask(taskId, PhotoRequest, toUid, toDeviceType, deviceId, deviceName, url, backupOperator), m_lan(lan),
      m_baseFolder(baseFolder)
{
}

void NoxBackupPhotoReqTask::execute()
{
    setRunning();
    auto answered = [](int id, int code, const QJsonObject& answer) {
        // An empty answer becomes an invalid QVariant, so a receiver sees no data at all instead
        // of an empty object.
        finishById(id, code, answer.isEmpty() ? QVariant() : QVariant(answer));
    };
    if (m_lan)
        client()->getAllPhotosV2(m_taskId, m_url, answered);
    else
        client()->getAllPhotosV3(m_taskId, m_toUid, m_deviceId, m_toDeviceType, answered);
}
