#include "NoxFileConvertInfo.h"

#include <QtGlobal>

NoxFileConvertInfo::NoxFileConvertInfo(int taskId, int uid, int deviceType, const QString& deviceId,
                                       const QString& remoteServer, int type, int version, QObject* parent)
    : QObject(parent), m_taskId(taskId), m_type(type), m_version(version), m_uid(uid), m_deviceType(deviceType),
      m_remoteServer(remoteServer), m_deviceId(deviceId)
{
}

void NoxFileConvertInfo::setProgress(int percent)
{
    m_progress = qBound(0, percent, 100);
}
