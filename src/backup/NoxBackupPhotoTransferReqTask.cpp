/*
 * Sends the transfer offer to the target phone and reports the phone's answer as the task's only
 * result. The LAN form addresses the phone by the task's url; the other form addresses it by the
 * target's uid, device id and device type.
 */
#include "NoxBackupPhotoTransferReqTask.h"

#include "NoxClientHelper.h"

NoxBackupPhotoTransferReqTask::NoxBackupPhotoTransferReqTask(int taskId, int toUid, int toDeviceType,
                                                             const QString& deviceId, const QString& deviceName,
                                                             const QString& url, bool lan, int fromDeviceType,
                                                             const QString& fromDeviceId, const QString& sourceFolder,
                                                             const QJsonObject& request, QObject* backupOperator)
    : NoxBackupTask(taskId, TransferRequest, toUid, toDeviceType, deviceId, deviceName, url, backupOperator), lan(lan),
      fromDeviceType(fromDeviceType), fromDeviceId(fromDeviceId), sourceFolder(sourceFolder), request(request)
{
}

void NoxBackupPhotoTransferReqTask::execute()
{
    setRunning();
    // The callback captures nothing and reaches the task only through its id, so an answer that
    // arrives after the task was deleted is dropped. An empty answer is reported as a null
    // QVariant, not as an empty object.
    auto answered = [](int id, int code, const QJsonObject& answer) {
        finishById(id, code, answer.isEmpty() ? QVariant() : QVariant(answer));
    };
    if (lan)
        client()->transferV2(m_taskId, m_url, fromDeviceId, fromDeviceType, request, answered);
    else
        client()->transferV3(m_taskId, m_toUid, m_deviceId, m_toDeviceType, fromDeviceId, fromDeviceType, request,
                             answered);
}
