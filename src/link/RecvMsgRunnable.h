#pragma once

#include <QByteArray>
#include <QObject>
#include <QRunnable>
#include <QString>

#include <functional>

class CommManager;
struct MsgPacket;
class NoxDiskMessage;
class NoxRemoteConnectManager;

// Handles one received datagram on a pool thread: parses it, acknowledges it, answers a
// Detach, and tells the connection manager what it means.
class RecvMsgRunnable : public QObject, public QRunnable
{
    Q_OBJECT
public:
    // Created on the GUI thread, where the PC's own identity is read for any answer.
    RecvMsgRunnable(const QByteArray& datagram, const QString& sourceIp, CommManager* comm,
                    NoxRemoteConnectManager* manager);
    ~RecvMsgRunnable() override;

    void run() override;

signals:
    void msgVersionNotMatch(int flag);

private:
    NoxDiskMessage* copyOf(const MsgPacket* packet) const;
    // Hands a copy of the message to the connection manager on its thread; the manager owns
    // it from then on. A copy that never arrives (the manager or the program ended first)
    // is deleted with the undelivered call.
    void deliver(NoxDiskMessage* copy, std::function<void(NoxRemoteConnectManager*, NoxDiskMessage*)> slot);
    void handle(MsgPacket* packet);
    void acknowledge(const MsgPacket* packet);

    QByteArray m_datagram;
    QString m_sourceIp;
    CommManager* m_comm;
    NoxRemoteConnectManager* m_manager;
    int m_ownUsrId = 0;
    QString m_ownOwnerName;
};
