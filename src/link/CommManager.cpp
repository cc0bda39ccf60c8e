/*
 * Runs the PC's UDP messaging. start binds the unicast and multicast sockets and starts a timer
 * that follows the PC's address. Every received datagram must pass a per-source quota before a
 * single-thread pool parses it. send either transmits at once or hands the packet to a pool of
 * senders that wait for acknowledgement, at most one per address and type. State shared with the
 * runnables is guarded by three mutexes, for queues, addresses and pending acknowledgements.
 */
#include "CommManager.h"

#include <QDebug>
#include <QNetworkDatagram>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUdpSocket>

#include "MsgPacket.h"
#include "NoxDeviceMessage.h"
#include "NoxNetworkInterfaces.h"
#include "NoxRemoteConnectManager.h"
#include "NoxUser.h"
#include "NoxUtils.h"
#include "RecvMsgRunnable.h"
#include "SendMsgRunnable.h"

namespace {
// Enough for every phone of a household to be waited for at once.
constexpr int kMaxWaitingSenders = 32;
} // namespace

CommManager::CommManager()
{
    m_sendPool = new QThreadPool(this);
    // Up to kMaxWaitingSenders sender runnables run at once; further ones wait in the pool's
    // queue.
    m_sendPool->setMaxThreadCount(kMaxWaitingSenders);
    m_recvPool = new QThreadPool(this);
    m_recvPool->setMaxThreadCount(1);
}

CommManager::~CommManager()
{
    stop();
    // Receivers first: one still running may hand a last answer to the send pool, which
    // refuses it now that the messaging has stopped.
    m_recvPool->waitForDone();
    // The counter can outlast waitForDone, so it is polled every 5 ms until every receiver has
    // called receiverFinished.
    while (m_activeReceivers.load() > 0)
        QThread::msleep(5);
    m_sendPool->waitForDone();
}

void CommManager::start()
{
    if (m_running)
        return;
    {
        // The address is computed before taking the lock, and localIp and computedIp start out
        // equal; learnLocalIp may later change only localIp.
        const QString ip = NoxUtils::localIp();
        QMutexLocker locker(&m_ipMutex);
        m_localIp = ip;
        m_computedIp = ip;
    }
    refreshOwnAddresses();
    {
        QMutexLocker locker(&m_ackMutex);
        // Acknowledgements still pending from an earlier run are dropped, so a restart begins with
        // none.
        m_pendingAcks.clear();
    }
    m_running = true;

    m_socket = new QUdpSocket(this);
    // When the bind fails, m_running is still true but no unicast datagram is ever read, and the
    // connection manager is told.
    if (m_socket->bind(QHostAddress::AnyIPv4, kListenPort)) {
        connect(m_socket, &QUdpSocket::readyRead, this, &CommManager::readRecvDatagram);
    } else {
        qWarning() << "CommManager: cannot bind the LAN port" << kListenPort << m_socket->errorString();
        if (m_connectManager)
            m_connectManager->onBindError();
    }

    m_multiSocket = new QUdpSocket(this);
    // A multicast failure is silent: without both the bind and the group join, no multicast
    // datagram is read.
    if (m_multiSocket->bind(QHostAddress::AnyIPv4, kMulticastPort)) {
        if (m_multiSocket->joinMulticastGroup(QHostAddress(QLatin1String(kMulticastGroup))))
            connect(m_multiSocket, &QUdpSocket::readyRead, this, &CommManager::readMultiRecvDatagram);
    }

    m_checkIpTimer = new QTimer(this);
    connect(m_checkIpTimer, &QTimer::timeout, this, &CommManager::onCheckIpTimer);
    m_checkIpTimer->start(kCheckIpIntervalMs);
}

void CommManager::stop()
{
    if (!m_running)
        return;
    m_running = false;
    // The timer and sockets are deleted here, so each start creates fresh ones.
    if (m_checkIpTimer) {
        m_checkIpTimer->stop();
        delete m_checkIpTimer;
        m_checkIpTimer = nullptr;
    }
    if (m_socket) {
        m_socket->close();
        delete m_socket;
        m_socket = nullptr;
    }
    if (m_multiSocket) {
        // The group is left only while the socket is still bound, which holds only when the bind
        // in start succeeded.
        if (m_multiSocket->state() == QAbstractSocket::BoundState)
            m_multiSocket->leaveMulticastGroup(QHostAddress(QLatin1String(kMulticastGroup)));
        m_multiSocket->close();
        delete m_multiSocket;
        m_multiSocket = nullptr;
    }
    // Only localIp is cleared; computedIp keeps its last value.
    setLocalIp(QString());
    QMutexLocker locker(&m_ackMutex);
    m_pendingAcks.clear();
}

QString CommManager::localIp()
{
    QMutexLocker locker(&m_ipMutex);
    return m_localIp;
}

void CommManager::setLocalIp(const QString& ip)
{
    QMutexLocker locker(&m_ipMutex);
    m_localIp = ip;
}

QString CommManager::computedIp()
{
    QMutexLocker locker(&m_ipMutex);
    return m_computedIp;
}

void CommManager::learnLocalIp(const QString& ip)
{
    QMutexLocker locker(&m_ipMutex);
    // An address missing from m_ownAddresses is ignored. The set is refreshed at start and on
    // every tick of the address timer.
    if (m_ownAddresses.contains(ip))
        m_localIp = ip;
}

void CommManager::refreshOwnAddresses()
{
    // Only the IPv4 addresses of interfaces that isUsable accepts count as the PC's own. The set
    // is built without the lock and swapped in under it.
    QSet<QString> own;
    const QList<NoxInterfaceInfo> interfaces = NoxNetworkInterfaces::systemInterfaces();
    for (const NoxInterfaceInfo& info : interfaces) {
        if (NoxNetworkInterfaces::isUsable(info)) {
            for (const QString& address : info.ipv4Addresses)
                own.insert(address);
        }
    }
    QMutexLocker locker(&m_ipMutex);
    m_ownAddresses = own;
}

void CommManager::send(MsgPacket* packet, const QString& ip)
{
    // After stop, or for a null pointer, the packet is still deleted, since ownership passed at
    // the call.
    if (!m_running || !packet) {
        delete packet;
        return;
    }
    if (!needsAck(packet)) {
        // One datagram, no waiting: acknowledgements never queue behind waiting senders.
        SendMsgRunnable::transmitOnce(packet, ip);
        delete packet;
        return;
    }
    const QString key = ip + QLatin1Char('-') + QString::number(packet->msgType);
    {
        QMutexLocker locker(&m_queueMutex);
        // The sender already waiting covers this one (a later send of the same type to the
        // same address replaces it anyway); a flood of Detaches holds one sender, not many.
        if (m_waitingSenders.contains(key) || m_waitingSenders.size() >= kMaxWaitingMessages) {
            // Once kMaxWaitingMessages senders are waiting, a new message is dropped outright, not
            // queued.
            delete packet;
            return;
        }
        m_waitingSenders.insert(key);
    }
    // Until senderFinished removes the key, further sends with the same address and type are
    // dropped.
    m_sendPool->start(new SendMsgRunnable(packet, ip, this, m_connectManager));
}

void CommManager::senderFinished(const QString& key)
{
    QMutexLocker locker(&m_queueMutex);
    m_waitingSenders.remove(key);
}

bool CommManager::admitDatagram(const QString& sourceIp)
{
    QMutexLocker locker(&m_queueMutex);
    // operator[] inserts a zero count for a new source. If the datagram is then refused, that
    // empty entry is removed again, so refused hosts do not pile up in the hash.
    int& fromSource = m_queuedBySource[sourceIp];
    // For example, a source that already has 16 datagrams queued is refused even while the total
    // is far below 256.
    if (m_queued >= kMaxQueuedDatagrams || fromSource >= kMaxQueuedPerSource) {
        if (fromSource == 0)
            m_queuedBySource.remove(sourceIp);
        return false;
    }
    ++fromSource;
    ++m_queued;
    return true;
}

void CommManager::receiverFinished(const QString& sourceIp)
{
    {
        QMutexLocker locker(&m_queueMutex);
        auto it = m_queuedBySource.find(sourceIp);
        // A source's entry is erased once its count reaches zero, so the hash holds only the
        // sources with work queued.
        if (it != m_queuedBySource.end() && --it.value() <= 0)
            m_queuedBySource.erase(it);
        --m_queued;
    }
    // m_activeReceivers is decremented outside the mutex; it is atomic, and it is what the
    // destructor polls.
    --m_activeReceivers;
}

void CommManager::sendDeviceMsg(int type, const QString& ip)
{
    NoxUser* user = NoxUser::instance();
    // The cached localIp becomes the sender address; after stop it is empty, but send drops the
    // packet then anyway.
    auto* packet = new MsgPacket(type, localIp(), ip, new NoxDeviceMessage(user->id(), user->nick()));
    send(packet, ip);
}

void CommManager::pendingInsert(const QString& key)
{
    QMutexLocker locker(&m_ackMutex);
    // Only the presence of a key matters; the stored value is always true.
    m_pendingAcks.insert(key, true);
}

bool CommManager::pendingContains(const QString& key)
{
    QMutexLocker locker(&m_ackMutex);
    return m_pendingAcks.contains(key);
}

void CommManager::pendingRemove(const QString& key)
{
    QMutexLocker locker(&m_ackMutex);
    m_pendingAcks.remove(key);
}

void CommManager::readDatagrams(QUdpSocket* socket, bool multicast)
{
    while (m_running && socket && socket->hasPendingDatagrams()) {
        // Asking for the pending size reads each datagram whole.
        const QNetworkDatagram datagram = socket->receiveDatagram(socket->pendingDatagramSize());
        // IPv4-mapped forms ("::ffff:10.0.0.5") compare as plain IPv4 text.
        bool isV4 = false;
        const quint32 v4 = datagram.senderAddress().toIPv4Address(&isV4);
        const QString sourceIp = isV4 ? QHostAddress(v4).toString() : datagram.senderAddress().toString();
        if (multicast) {
            qDebug() << "multi receive from ip: " << sourceIp;
            qDebug() << "multi receive data: " << datagram.data();
        }
        if (!admitDatagram(sourceIp))
            continue; // flooded: dropped unread, as a full socket buffer would
        // Parsing happens on the receive pool's thread; this thread only reads datagrams and
        // admits them.
        m_recvPool->start(new RecvMsgRunnable(datagram.data(), sourceIp, this, m_connectManager));
    }
}

void CommManager::readRecvDatagram()
{
    readDatagrams(m_socket, false);
}

void CommManager::readMultiRecvDatagram()
{
    readDatagrams(m_multiSocket, true);
}

void CommManager::onCheckIpTimer()
{
    // The set of own addresses is refreshed on every tick, even when the computed address stays
    // the same.
    refreshOwnAddresses();
    const QString ip = NoxUtils::localIp();
    {
        QMutexLocker locker(&m_ipMutex);
        // A change is measured against computedIp, so a localIp learned from a phone is
        // overwritten only when the PC's own computation moves.
        if (ip == m_computedIp)
            return;
        m_computedIp = ip;
        m_localIp = ip;
    }
    // The signal is emitted after the lock is released, so a directly connected slot can call
    // localIp without deadlocking on the mutex.
    emit ipChanged(ip);
}
