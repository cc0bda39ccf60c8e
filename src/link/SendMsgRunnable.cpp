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
    if (manager)
        connect(this, &SendMsgRunnable::sendTimeout, manager, &NoxRemoteConnectManager::onSendTimeout);
}

SendMsgRunnable::~SendMsgRunnable()
{
    delete m_packet;
}

void SendMsgRunnable::transmit()
{
    const QString text = toJson(m_packet);
    if (text.isEmpty())
        return;
    // A fresh unbound socket per datagram.
    QUdpSocket socket;
    socket.writeDatagram(text.toUtf8(), QHostAddress(m_target), CommManager::kPeerPort);
    socket.close();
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
    const QString key = m_target + QLatin1Char('-') + QString::number(m_packet->msgType);
    m_comm->pendingInsert(key);
    while (m_packet->msgNum->load() < kMaxAttempts) {
        transmit();
        m_packet->msgNum->fetch_add(1);
        if (!waitInterval())
            return; // shutting down: nothing more to send or report
        if (!m_comm->pendingContains(key))
            break;
    }
    if (m_comm->pendingContains(key))
        emit sendTimeout(m_packet->msgType);
}
