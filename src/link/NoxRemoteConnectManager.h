#pragma once

#include <QMutex>
#include <QObject>
#include <QString>

#include "NoxSingleton.h"

class CommManager;
class NoxDiskMessage;

// The hub of the device link: connects, keeps and routes the user's phones. This class
// grows with the connection flows; here it owns the LAN messaging and the QR key, and
// receives the LAN messages' meaning from the messaging runnables.
class NoxRemoteConnectManager : public QObject
{
    Q_OBJECT
public:
    static NoxRemoteConnectManager* instance() { return NoxSingleton<NoxRemoteConnectManager>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxRemoteConnectManager>::destroyInstance(); }
    ~NoxRemoteConnectManager() override;

    static constexpr int kQrKeyRange = 10000;

    // The current QR key (0 to 9999) a phone must present to connect.
    int qrKey();
    // Whether a QrConnReq from sourceIp presenting key may connect. Runs on pool threads.
    bool acceptQrKey(int key, const QString& sourceIp);

    CommManager* commManager() const { return m_comm; }

signals:
    void bindError();
    void updateQrRandomKey(int key);
    void sendTimeout(int msgType);
    void msgVersionNotMatch(int flag);

public slots:
    void onBindError();
    // Renews the QR key; also called from pool threads after a valid QrConnReq.
    void onUpdateQrRandomKey();
    void onSendTimeout(int msgType);
    void onMsgVersionNotMatch(int flag);
    // LAN messages from the phones. Each slot owns and deletes the message it receives.
    virtual void onRecvMsgDetach(NoxDiskMessage* info);
    virtual void onRecvMsgReconn(NoxDiskMessage* info);
    virtual void onRecvMsgQrConnReq(NoxDiskMessage* info);
    virtual void onRecvMsgReachRspd(NoxDiskMessage* info, bool flag);
    virtual void onRecvMsgDoConn(NoxDiskMessage* info);

protected:
    NoxRemoteConnectManager();

private:
    friend class NoxSingleton<NoxRemoteConnectManager>;

    CommManager* m_comm = nullptr;
    QMutex m_keyMutex;
    int m_qrKey = 0;
};
