/*
 * Turns a transfer record into one compact JSON line and back. Writing goes from toJson to
 * toJsonObject, which builds the shared keys in commonJson and lets a subclass add its own through
 * the virtual addTypeJson. Reading parses the line and picks the download or upload factory by the
 * "type" key. It then fills the remote server and the shared fields on the new record, which the
 * caller receives.
 */
#include "NoxFileConvertInfo.h"

#include <QJsonDocument>
#include <QtGlobal>

#include "NoxFileDownloadInfo.h"
#include "NoxFileUploadInfo.h"
#include "NoxTransferJson.h"

NoxFileConvertInfo::NoxFileConvertInfo(int taskId, int uid, int deviceType, const QString& deviceId,
                                       const QString& remoteServer, int type, int version, QObject* parent)
    : QObject(parent), m_taskId(taskId), m_type(type), m_version(version), m_uid(uid), m_deviceType(deviceType),
      m_remoteServer(remoteServer), m_deviceId(deviceId)
{
}

void NoxFileConvertInfo::setProgress(int percent)
{
    // Out-of-range input is pinned, so 150 becomes 100 and -1 becomes 0.
    m_progress = qBound(0, percent, 100);
}

QJsonObject NoxFileConvertInfo::commonJson() const
{
    QJsonObject object;
    object.insert(QStringLiteral("version"), m_version);
    object.insert(QStringLiteral("type"), m_type);
    object.insert(QStringLiteral("state"), m_state);
    object.insert(QStringLiteral("progress"), m_progress);
    // Sizes and times go in as doubles, which hold whole numbers exactly only up to 2^53.
    object.insert(QStringLiteral("totalSize"), double(m_totalSize));
    object.insert(QStringLiteral("convertedSize"), double(m_convertedSize));
    object.insert(QStringLiteral("uid"), m_uid);
    object.insert(QStringLiteral("deviceType"), m_deviceType);
    object.insert(QStringLiteral("deviceId"), m_deviceId);
    object.insert(QStringLiteral("remoteServer"), m_remoteServer);
    object.insert(QStringLiteral("haveRead"), double(m_haveRead));
    object.insert(QStringLiteral("deviceName"), m_deviceName);
    object.insert(QStringLiteral("unick"), m_unick);
    object.insert(QStringLiteral("finishedTime"), double(m_finishedTime));
    return object;
}

void NoxFileConvertInfo::addTypeJson(QJsonObject&) const {}

QJsonObject NoxFileConvertInfo::toJsonObject() const
{
    // A copy record, type 2, yields an empty object, which toJson turns into an empty string.
    if (m_type != Download && m_type != Upload)
        return {};
    QJsonObject object = commonJson();
    if (m_version == kCurrentVersion)
        addTypeJson(object);
    return object;
}

QString NoxFileConvertInfo::toJson() const
{
    const QJsonObject object = toJsonObject();
    if (object.isEmpty())
        return {};
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

void NoxFileConvertInfo::readCommonJson(const QJsonObject& object)
{
    using namespace NoxTransferJson;
    m_state = intOf(object, "state", -1);
    // A missing progress reads as -1 and is clamped to 0 by setProgress.
    setProgress(intOf(object, "progress", -1));
    m_totalSize = int64Of(object, "totalSize", 0);
    m_convertedSize = int64Of(object, "convertedSize", 0);
    m_haveRead = int64Of(object, "haveRead", 0);
    m_deviceName = stringOf(object, "deviceName");
    m_unick = stringOf(object, "unick");
    // A missing finish time reads as -1, unlike the constructor's 0.
    m_finishedTime = int64Of(object, "finishedTime", -1);
}

NoxFileConvertInfo* NoxFileConvertInfo::fromJson(const QString& line, int taskId)
{
    using namespace NoxTransferJson;
    // A line that is no JSON object reads as an empty one, whose type is -1.
    const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
    NoxFileConvertInfo* record = nullptr;
    switch (intOf(object, "type", -1)) {
    case Download:
        record = NoxFileDownloadInfo::fromJsonObject(object, taskId);
        break;
    case Upload:
        record = NoxFileUploadInfo::fromJsonObject(object, taskId);
        break;
    default:
        return nullptr;
    }
    // readCommonJson does not read the remote server, so it is taken here; both steps run after
    // the factory, so their values win over any the factory set for these fields.
    record->m_remoteServer = stringOf(object, "remoteServer");
    record->readCommonJson(object);
    return record;
}
