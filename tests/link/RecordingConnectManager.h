/*
 * Test double of the connection manager that records each incoming-message callback instead of
 * acting on it. Every override hands its message to record, which copies the slot name, content
 * and sender address into calls, then frees the message; tests read calls in order.
 */
#pragma once

#include <QList>
#include <QString>

#include "NoxDiskMessage.h"
#include "NoxRemoteConnectManager.h"

// Records what the messaging hands to the connection manager.
class RecordingConnectManager : public NoxRemoteConnectManager
{
public:
    struct Call
    {
        QString slot;
        QString content;
        QString ip;
        bool flag = false;
    };
    QList<Call> calls;

    void record(const QString& slot, NoxDiskMessage* info, bool flag = false)
    {
        calls << Call{slot, info->content(), info->ip(), flag};
        // Freed once its fields are copied, so calls keeps no pointers into the message.
        delete info;
    }
    void onRecvMsgDetach(NoxDiskMessage* info) override { record("detach", info); }
    void onRecvMsgReconn(NoxDiskMessage* info) override { record("reconn", info); }
    void onRecvMsgQrConnReq(NoxDiskMessage* info) override { record("qr", info); }
    void onRecvMsgReachRspd(NoxDiskMessage* info, bool flag) override { record("reach", info, flag); }
    void onRecvMsgDoConn(NoxDiskMessage* info) override { record("doconn", info); }
};

