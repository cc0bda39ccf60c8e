#include "SendMsgRunnable.h"

#include <QHostAddress>
#include <QThread>
#include <QUdpSocket>

#include "CommManager.h"
#include "MsgPacket.h"
#include "NoxRemoteConnectManager.h"

namespace {
constexpr int kWaitStepMs = 50;
}

SendMsgRunnable::SendMsgRunnable(MsgPacket* packet, const QString& target, CommManager* comm,
                                 NoxRemoteConnectManager* manager)
    : m_packet(packet)
    , m_target(target)
    , m_comm(comm)
{
    setAutoDelete(true);
    if (m_packet && needsAck(m_packet))
        m_key = m_target + QLatin1Char('-') + QString::number(m_packet->msgType);
    if (manager)
        connect(this, &SendMsgRunnable::sendTimeout, manager, &NoxRemoteConnectManager::onSendTimeout);
}

SendMsgRunnable::~SendMsgRunnable()
{
    if (m_comm && !m_key.isEmpty())
        m_comm->senderFinished(m_key);
    delete m_packet;
}

void SendMsgRunnable::transmitOnce(const MsgPacket* packet, const QString& target)
{
    const QString text = toJson(packet);
    if (text.isEmpty() || target.isEmpty())
        return;
    QUdpSocket socket;
    socket.writeDatagram(text.toUtf8(), QHostAddress(target), CommManager::kPeerPort);
    socket.close();
}

void SendMsgRunnable::transmit()
{
    transmitOnce(m_packet, m_target);
}

bool SendMsgRunnable::waitInterval()
{
    for (int waited = 0; waited < kAttemptIntervalMs; waited += kWaitStepMs) {
        if (!m_comm->isRunning())
            return false;
        QThread::msleep(kWaitStepMs);
    }
    return m_comm->isRunning();
}

void SendMsgRunnable::run()
{
    if (!m_packet || m_target.isEmpty() || !m_comm)
        return;
    if (!needsAck(m_packet)) {
        // Sent once, whatever its number: an acknowledgement carries the number of the
        // message it answers, which may be any value the phone chose.
        transmit();
        return;
    }
    const QString& key = m_key;
    m_comm->pendingInsert(key);
    while (m_packet->msgNum->load() < kMaxAttempts) {
        transmit();
        m_packet->msgNum->fetch_add(1);
        if (!waitInterval())
            return; // shutting down: nothing more to send or report
        if (!m_comm->pendingContains(key))
            break;
    }
    if (m_comm->pendingContains(key)) {
        // Forgotten once reported: a flood of unanswered messages must not pile up keys.
        m_comm->pendingRemove(key);
        emit sendTimeout(m_packet->msgType);
    }
}
