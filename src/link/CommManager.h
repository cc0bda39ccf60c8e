#pragma once

#include <atomic>

#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QObject>
#include <QString>

#include "NoxSingleton.h"

struct MsgPacket;
class NoxRemoteConnectManager;
class QThreadPool;
class QTimer;
class QUdpSocket;

// Moves LAN messages between the PC and the phones over UDP: receives unicast and
// multicast datagrams, sends with acknowledgement and retransmission, and follows the PC's
// own address.
class CommManager : public QObject
{
    Q_OBJECT
public:
    static CommManager* instance() { return NoxSingleton<CommManager>::instance(); }
    static void destroyInstance() { NoxSingleton<CommManager>::destroyInstance(); }
    ~CommManager() override;

    static constexpr quint16 kListenPort = 59631;
    static constexpr quint16 kPeerPort = 59632;
    static constexpr quint16 kMulticastPort = 59633;
    static constexpr const char* kMulticastGroup = "224.0.1.1";
    static constexpr int kCheckIpIntervalMs = 5000;

    // The connection manager receives what the messages mean; set before start().
    void setConnectManager(NoxRemoteConnectManager* manager) { m_connectManager = manager; }
    NoxRemoteConnectManager* connectManager() const { return m_connectManager; }

    void start();
    void stop();
    bool isRunning() const { return m_running.load(); }

    QString localIp();
    void setLocalIp(const QString& ip);

    // The packet is owned by the sender from here on.
    void send(MsgPacket* packet, const QString& ip);
    void sendDeviceMsg(int type, const QString& ip);

    void pendingInsert(const QString& key);
    bool pendingContains(const QString& key);
    void pendingRemove(const QString& key);

    // Bookkeeping of the receiving runnables (see m_activeReceivers).
    void receiverStarted() { ++m_activeReceivers; }
    void receiverFinished() { --m_activeReceivers; }

signals:
    void ipChanged(QString newIp);

public slots:
    void readRecvDatagram();
    void readMultiRecvDatagram();
    void onCheckIpTimer();

private:
    friend class NoxSingleton<CommManager>;
    CommManager();
    void readDatagrams(QUdpSocket* socket, bool multicast);

    NoxRemoteConnectManager* m_connectManager = nullptr;
    std::atomic<bool> m_running{false};
    // Receivers in flight on the global pool; destruction waits for them.
    std::atomic<int> m_activeReceivers{0};
    QUdpSocket* m_socket = nullptr;
    QUdpSocket* m_multiSocket = nullptr;
    QTimer* m_checkIpTimer = nullptr;
    // Senders wait up to five seconds for an acknowledgement. They run in a pool of their
    // own so that waiting senders never hold up the handling of received datagrams (which
    // is where their acknowledgements arrive).
    QThreadPool* m_sendPool = nullptr;

    QMutex m_ipMutex;
    QString m_localIp;
    QMutex m_ackMutex;
    QHash<QString, bool> m_pendingAcks;
};
