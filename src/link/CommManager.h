#pragma once

#include <atomic>

#include <QHash>
#include <QHostAddress>
#include <QMutex>
#include <QObject>
#include <QSet>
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
    // Received datagrams waiting for their turn: in all, and from one address. A host that
    // floods the LAN port fills its own share and no more.
    static constexpr int kMaxQueuedDatagrams = 256;
    static constexpr int kMaxQueuedPerSource = 16;
    // Messages waiting for an acknowledgement at once; more are not sent.
    static constexpr int kMaxWaitingMessages = 64;

    // The connection manager receives what the messages mean; set before start().
    void setConnectManager(NoxRemoteConnectManager* manager) { m_connectManager = manager; }
    NoxRemoteConnectManager* connectManager() const { return m_connectManager; }

    void start();
    void stop();
    bool isRunning() const { return m_running.load(); }

    QString localIp();
    void setLocalIp(const QString& ip);
    // What a phone says the PC's address is ("ToIp"): taken only when it is an address of
    // one of this PC's own interfaces, so a host cannot make the PC ignore another one as
    // its own echo.
    void learnLocalIp(const QString& ip);
    // The address the PC itself computed last; address changes are measured against it,
    // never against what a datagram claimed (a PC with several adapters is reached through
    // any of them).
    QString computedIp();

    // The packet is owned by the sender from here on. A message that needs no
    // acknowledgement goes out at once on the calling thread; one that does is sent by a
    // waiting sender, unless one is already waiting for the same address and type.
    void send(MsgPacket* packet, const QString& ip);
    void sendDeviceMsg(int type, const QString& ip);

    void pendingInsert(const QString& key);
    bool pendingContains(const QString& key);
    void pendingRemove(const QString& key);

    // Bookkeeping of the receiving runnables (see m_activeReceivers) and of the senders.
    void receiverStarted() { ++m_activeReceivers; }
    void receiverFinished(const QString& sourceIp);
    void senderFinished(const QString& key);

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
    bool admitDatagram(const QString& sourceIp);
    void refreshOwnAddresses();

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
    // One thread handles the received datagrams, in the order they came: a Detach never
    // overtakes the DoConn before it, and long jobs elsewhere never delay an answer.
    QThreadPool* m_recvPool = nullptr;

    QMutex m_queueMutex;
    QHash<QString, int> m_queuedBySource;
    int m_queued = 0;
    QSet<QString> m_waitingSenders; // "address-type"

    QMutex m_ipMutex;
    QString m_localIp;
    QString m_computedIp;
    QSet<QString> m_ownAddresses;
    QMutex m_ackMutex;
    QHash<QString, bool> m_pendingAcks;
};
