#pragma once

#include <QByteArray>
#include <QObject>
#include <QRunnable>
#include <QString>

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
    void recvMsgQrConnReq(NoxDiskMessage* info);
    void recvMsgDetach(NoxDiskMessage* info);
    void recvMsgReconn(NoxDiskMessage* info);
    void recvMsgReachRspd(NoxDiskMessage* info, bool flag);
    void recvMsgDoConn(NoxDiskMessage* info);
    void msgVersionNotMatch(int flag);

private:
    NoxDiskMessage* copyOf(const MsgPacket* packet) const;
    void handle(MsgPacket* packet);
    void acknowledge(const MsgPacket* packet);

    QByteArray m_datagram;
    QString m_sourceIp;
    CommManager* m_comm;
    NoxRemoteConnectManager* m_manager;
    int m_ownUsrId = 0;
    QString m_ownOwnerName;
};
