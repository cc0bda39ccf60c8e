/*
 * Handles one received LAN datagram on a pool thread. It checks the protocol version, parses the
 * text into a packet, learns the local IP the peer addressed, dispatches by message type, and
 * acknowledges when the packet type needs it. Messages for the connection manager are copied,
 * moved to the manager's thread and handed over by a queued call, so the manager's slots run on
 * its thread and own the copy. The constructor and destructor bracket the work with
 * receiverStarted and receiverFinished on the comm manager, and the runnable deletes itself after
 * run.
 */
#include "RecvMsgRunnable.h"

#include <QThread>

#include <memory>
#include <utility>

#include "CommManager.h"
#include "MsgPacket.h"
#include "NoxDeviceMessage.h"
#include "NoxDiskMessage.h"
#include "NoxRemoteConnectManager.h"
#include "AckMessage.h"

RecvMsgRunnable::RecvMsgRunnable(const QByteArray& datagram, const QString& sourceIp, CommManager* comm,
                                 NoxRemoteConnectManager* manager)
    : m_datagram(datagram)
    , m_sourceIp(sourceIp)
    , m_comm(comm)
    , m_manager(manager)
{
    setAutoDelete(true);
    // The own user id and owner name are read once, when the task is created, and are used later
    // for the DetachRsp answer.
    const NoxDeviceMessage own;
    m_ownUsrId = own.usrId();
    m_ownOwnerName = own.ownerName();
    if (m_comm)
        m_comm->receiverStarted();
    if (m_manager) {
        connect(this, &RecvMsgRunnable::msgVersionNotMatch, m_manager, &NoxRemoteConnectManager::onMsgVersionNotMatch);
    }
}

RecvMsgRunnable::~RecvMsgRunnable()
{
    if (m_comm)
        m_comm->receiverFinished(m_sourceIp);
}

NoxDiskMessage* RecvMsgRunnable::copyOf(const MsgPacket* packet) const
{
    // Only NoxDiskMessage payloads are forwarded; any other payload yields null, and the message
    // is then not delivered.
    auto* original = qobject_cast<const NoxDiskMessage*>(packet->payload);
    if (!original)
        return nullptr;
    auto* copy = new NoxDiskMessage(*original);
    // The receiver lives on the GUI thread and owns the copy from now on.
    if (m_manager)
        copy->moveToThread(m_manager->thread());
    return copy;
}

namespace {

// Owns a message on its way to another thread until the receiver takes it.
struct Parcel
{
    explicit Parcel(NoxDiskMessage* message)
        : message(message)
    {
    }
    ~Parcel() { delete message; }
    NoxDiskMessage* take() { return std::exchange(message, nullptr); }
    NoxDiskMessage* message;
};

} // namespace

void RecvMsgRunnable::deliver(NoxDiskMessage* copy,
                              std::function<void(NoxRemoteConnectManager*, NoxDiskMessage*)> slot)
{
    // The parcel is made before the null check, so with no manager the copy is freed when the
    // parcel leaves scope. If the queued call never runs, destroying the lambda drops the last
    // parcel reference and frees the message; take() hands ownership to the slot.
    auto parcel = std::make_shared<Parcel>(copy);
    if (!m_manager)
        return;
    NoxRemoteConnectManager* manager = m_manager;
    QMetaObject::invokeMethod(
        manager, [manager, parcel, slot] { slot(manager, parcel->take()); }, Qt::QueuedConnection);
}

void RecvMsgRunnable::run()
{
    if (!m_comm || !m_comm->isRunning())
        return;
    // The PC's own multicast comes back to it.
    if (m_sourceIp == m_comm->localIp())
        return;

    const QString text = QString::fromUtf8(m_datagram);
    const int version = readVersion(text);
    // A negative result drops the datagram without any answer.
    if (version < 0)
        return;
    if (version != LanMessage::kProtocolVersion) {
        // Positive: the peer speaks a newer protocol; -1: an older one.
        emit msgVersionNotMatch(version - LanMessage::kProtocolVersion);
        return;
    }
    MsgPacket* packet = fromJson(text, m_sourceIp);
    if (!packet)
        return;
    // The messaging may have stopped meanwhile; then nothing is answered or learnt.
    if (m_comm->isRunning() && !packet->toIp.isEmpty() && packet->toIp != QLatin1String("kong"))
        m_comm->learnLocalIp(packet->toIp);
    handle(packet);
    // The acknowledgement is sent after handling, and only while messaging still runs; the packet
    // is deleted either way.
    if (needsAck(packet) && m_comm->isRunning())
        acknowledge(packet);
    delete packet;
}

void RecvMsgRunnable::handle(MsgPacket* packet)
{
    switch (packet->msgType) {
    case LanMessage::Ack:
        if (auto* ack = qobject_cast<const AckMessage*>(packet->payload))
            m_comm->pendingRemove(m_sourceIp + QLatin1Char('-') + QString::number(ack->ackToType()));
        break;
    case LanMessage::Detach: {
        if (NoxDiskMessage* copy = copyOf(packet))
            deliver(copy, [](NoxRemoteConnectManager* m, NoxDiskMessage* c) { m->onRecvMsgDetach(c); });
        // A detach is answered with DetachRsp, even when its payload could not be copied for the
        // manager.
        auto* answer = new MsgPacket(LanMessage::DetachRsp, m_comm->localIp(), m_sourceIp,
                                     new NoxDeviceMessage(m_ownUsrId, m_ownOwnerName));
        m_comm->send(answer, m_sourceIp);
        break;
    }
    case LanMessage::Reconn:
        if (NoxDiskMessage* copy = copyOf(packet))
            deliver(copy, [](NoxRemoteConnectManager* m, NoxDiskMessage* c) { m->onRecvMsgReconn(c); });
        break;
    case LanMessage::QrConnReq: {
        auto* disk = qobject_cast<const NoxDiskMessage*>(packet->payload);
        bool ok = false;
        // A missing payload or non-numeric content leaves ok false, so the request is ignored and
        // the key is not renewed.
        const int key = disk ? disk->content().toInt(&ok) : 0;
        // Accepting renews the key at once, so two requests with one key connect once.
        if (ok && m_manager && m_manager->acceptQrKey(key, m_sourceIp)) {
            if (NoxDiskMessage* copy = copyOf(packet))
                deliver(copy, [](NoxRemoteConnectManager* m, NoxDiskMessage* c) { m->onRecvMsgQrConnReq(c); });
        }
        break;
    }
    case LanMessage::ReachRspd:
    case LanMessage::ReachRspdUnreachable: {
        // Both reply types reach one slot; the flag tells a reachable phone from an unreachable
        // one.
        const bool reachable = packet->msgType == LanMessage::ReachRspd;
        if (NoxDiskMessage* copy = copyOf(packet))
            deliver(copy, [reachable](NoxRemoteConnectManager* m, NoxDiskMessage* c) {
                m->onRecvMsgReachRspd(c, reachable);
            });
        break;
    }
    case LanMessage::DoConn:
        if (NoxDiskMessage* copy = copyOf(packet))
            deliver(copy, [](NoxRemoteConnectManager* m, NoxDiskMessage* c) { m->onRecvMsgDoConn(c); });
        break;
    default:
        break;
    }
}

void RecvMsgRunnable::acknowledge(const MsgPacket* packet)
{
    auto* ack = new MsgPacket(LanMessage::Ack, m_comm->localIp(), m_sourceIp,
                              new AckMessage(packet->msgType, m_comm->localIp()));
    // The ack echoes the message number of the packet it answers, and its payload names the
    // acknowledged type.
    ack->msgNum->store(packet->msgNum->load());
    m_comm->send(ack, m_sourceIp);
}
