#include "CommManager.h"

#include <QDebug>
#include <QNetworkDatagram>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QUdpSocket>

#include "MsgPacket.h"
#include "NoxDeviceMessage.h"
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
    m_sendPool->setMaxThreadCount(kMaxWaitingSenders);
}

CommManager::~CommManager()
{
    stop();
    // Receivers first: one still running may hand a last answer to the send pool, which
    // refuses it now that the messaging has stopped.
    while (m_activeReceivers.load() > 0)
        QThread::msleep(5);
    m_sendPool->waitForDone();
}

void CommManager::start()
{
    if (m_running)
        return;
    setLocalIp(NoxUtils::localIp());
    {
        QMutexLocker locker(&m_ackMutex);
        m_pendingAcks.clear();
    }
    m_running = true;

    m_socket = new QUdpSocket(this);
    if (m_socket->bind(QHostAddress::AnyIPv4, kListenPort)) {
        connect(m_socket, &QUdpSocket::readyRead, this, &CommManager::readRecvDatagram);
    } else {
        qWarning() << "CommManager: cannot bind the LAN port" << kListenPort << m_socket->errorString();
        if (m_connectManager)
            m_connectManager->onBindError();
    }

    m_multiSocket = new QUdpSocket(this);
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
        if (m_multiSocket->state() == QAbstractSocket::BoundState)
            m_multiSocket->leaveMulticastGroup(QHostAddress(QLatin1String(kMulticastGroup)));
        m_multiSocket->close();
        delete m_multiSocket;
        m_multiSocket = nullptr;
    }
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

void CommManager::send(MsgPacket* packet, const QString& ip)
{
    if (!m_running) {
        delete packet;
        return;
    }
    m_sendPool->start(new SendMsgRunnable(packet, ip, this, m_connectManager));
}

void CommManager::sendDeviceMsg(int type, const QString& ip)
{
    NoxUser* user = NoxUser::instance();
    auto* packet = new MsgPacket(type, localIp(), ip, new NoxDeviceMessage(user->id(), user->nick()));
    send(packet, ip);
}

void CommManager::pendingInsert(const QString& key)
{
    QMutexLocker locker(&m_ackMutex);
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
        const QNetworkDatagram datagram = socket->receiveDatagram(socket->pendingDatagramSize());
        // IPv4-mapped forms ("::ffff:10.0.0.5") compare as plain IPv4 text.
        bool isV4 = false;
        const quint32 v4 = datagram.senderAddress().toIPv4Address(&isV4);
        const QString sourceIp = isV4 ? QHostAddress(v4).toString() : datagram.senderAddress().toString();
        if (multicast) {
            qDebug() << "multi receive from ip: " << sourceIp;
            qDebug() << "multi receive data: " << datagram.data();
        }
        QThreadPool::globalInstance()->start(new RecvMsgRunnable(datagram.data(), sourceIp, this, m_connectManager));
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
    const QString ip = NoxUtils::localIp();
    {
        QMutexLocker locker(&m_ipMutex);
        if (ip == m_localIp)
            return;
        m_localIp = ip;
    }
    emit ipChanged(ip);
}
