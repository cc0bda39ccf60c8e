/*
 * Filters the pushes the push tool emits and forwards them by type: connection pushes and state
 * pushes go to their signals, and any other type is reported as unhandled. The push tool singleton
 * is taken at construction, destroyed with this receiver, and told of IP changes.
 */
#include "NoxRemotePushReceiver.h"

#include "NoxClientHelper.h"
#include "NoxPushTool.h"

NoxRemotePushReceiver::NoxRemotePushReceiver()
    : m_pushTool(NoxPushTool::instance())
{
    connect(m_pushTool, &NoxPushTool::pushJson, this, &NoxRemotePushReceiver::onPushJosn);
}

NoxRemotePushReceiver::~NoxRemotePushReceiver()
{
    NoxPushTool::destroyInstance();
}

void NoxRemotePushReceiver::onIpChanged(QString newIp)
{
    m_pushTool->onIpChanged(newIp);
}

void NoxRemotePushReceiver::onPushJosn(QJsonObject data)
{
    const QString pushId = data.value(QStringLiteral("pushId")).toString();
    {
        QMutexLocker locker(&m_handledMutex);
        // The id is recorded under the lock before dispatch, so a push delivered twice, even on
        // two threads, passes through only once; a push without an id is dropped and never
        // recorded.
        if (pushId.isEmpty() || m_handledPushIds.contains(pushId))
            return;
        m_handledPushIds.insert(pushId);
    }
    switch (data.value(QStringLiteral("pushType")).toInt(-1)) {
    case kConnectPush:
        emit receivePushConnect(data);
        break;
    case kStatePush:
        emit receivePushState(data);
        break;
    default:
        reportUnhandled(data);
        break;
    }
}

void NoxRemotePushReceiver::reportUnhandled(const QJsonObject& data)
{
    Q_UNUSED(data)
    // The answer is not used.
    NoxClientHelper::instance()->reportVersionError(-1);
}
