#include "NoxPushTool.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QTimer>

#include "NoxLocalDevice.h"
#include "NoxRequestRecord.h"
#include "NoxServerConfig.h"
#include "NoxUser.h"

NoxPushTool::NoxPushTool()
{
    m_checkTimer = new QTimer(this);
    connect(m_checkTimer, &QTimer::timeout, this, &NoxPushTool::onCheckPushTimer);
    m_checkTimer->start(kCheckIntervalMs);
}

void NoxPushTool::onCheckPushTimer()
{
    if (m_busy || !NoxUser::instance()->isLogin())
        return;
    fetch();
}

void NoxPushTool::onIpChanged(QString newIp)
{
    Q_UNUSED(newIp)
    if (NoxUser::instance()->isLogin())
        fetch();
}

void NoxPushTool::fetch()
{
    m_busy = true;
    NoxLocalDevice* device = NoxLocalDevice::instance();
    const QJsonObject body{{QStringLiteral("noxuid"), NoxUser::instance()->id()},
                           {QStringLiteral("deviceId"), device->deviceName()},
                           {QStringLiteral("deviceType"), device->deviceType()}};
    // The relay answers when it has something, or when its own hold ends; the deadline
    // only catches a connection that silently died.
    postJson(body, NoxServerConfig::relayUrl() + QStringLiteral("/noxdisk/pcPush"),
             (new NoxRequestRecord(kFetchKind))->setTimeout(m_fetchDeadlineMs));
}

void NoxPushTool::handleFinished(QNetworkReply* reply)
{
    NoxRequestRecord* record = recordOf(reply);
    if (!record || record->type <= 0) {
        reply->deleteLater();
        return;
    }
    const QByteArray body = readReplyBody(reply);
    if (!body.isEmpty() && record->type == kFetchKind) {
        // Anything that is not an array counts as an empty one.
        const QJsonArray pushes = QJsonDocument::fromJson(body).array();
        for (const QJsonValue& push : pushes)
            emit pushJson(push.toObject());
    }
    removeRequest(reply);
    m_busy = false;
    reply->deleteLater();
}

void NoxPushTool::handleTimeout(QNetworkReply* reply)
{
    // Given up: the next tick fetches again. A push the relay handed to the dead request is
    // lost with it either way; what waits on the relay comes with the next fetch.
    m_busy = false;
    reply->abort();
    reply->deleteLater();
}
