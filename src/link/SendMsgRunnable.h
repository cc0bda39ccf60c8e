#pragma once

#include <QObject>
#include <QRunnable>
#include <QString>

class CommManager;
struct MsgPacket;
class NoxRemoteConnectManager;

// Sends one LAN message: up to five transmissions one second apart until the peer
// acknowledges it; reports sendTimeout(type) when it never does.
class SendMsgRunnable : public QObject, public QRunnable
{
    Q_OBJECT
public:
    static constexpr int kMaxAttempts = 5;
    static constexpr int kAttemptIntervalMs = 1000;

    // Takes ownership of the packet.
    SendMsgRunnable(MsgPacket* packet, const QString& target, CommManager* comm, NoxRemoteConnectManager* manager);
    ~SendMsgRunnable() override;

    void run() override;

    // One datagram of the packet to target's LAN port, from a fresh unbound socket.
    static void transmitOnce(const MsgPacket* packet, const QString& target);

signals:
    void sendTimeout(int type);

private:
    void transmit();
    // Sleeps one interval in short steps; false when the messaging stopped meanwhile.
    bool waitInterval();

    MsgPacket* m_packet;
    QString m_target;
    CommManager* m_comm;
    QString m_key; // "address-type", registered with CommManager while this sender lives
};
