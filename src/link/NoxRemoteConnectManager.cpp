#include "NoxRemoteConnectManager.h"

#include "CommManager.h"
#include "NoxDiskMessage.h"
#include "NoxUtils.h"

NoxRemoteConnectManager::NoxRemoteConnectManager()
{
    qRegisterMetaType<NoxDiskMessage*>("NoxDiskMessage*");
    m_comm = CommManager::instance();
    m_qrKey = NoxUtils::randomInt(kQrKeyRange);
    m_comm->setConnectManager(this);
    m_comm->start();
}

NoxRemoteConnectManager::~NoxRemoteConnectManager()
{
    m_comm->stop();
    CommManager::destroyInstance();
    m_comm = nullptr;
}

int NoxRemoteConnectManager::qrKey()
{
    QMutexLocker locker(&m_keyMutex);
    return m_qrKey;
}

bool NoxRemoteConnectManager::acceptQrKey(int key, const QString& sourceIp)
{
    Q_UNUSED(sourceIp)
    return key == qrKey();
}

void NoxRemoteConnectManager::onUpdateQrRandomKey()
{
    int key;
    {
        QMutexLocker locker(&m_keyMutex);
        m_qrKey = NoxUtils::randomInt(kQrKeyRange);
        key = m_qrKey;
    }
    emit updateQrRandomKey(key);
}

void NoxRemoteConnectManager::onBindError()
{
    emit bindError();
}

void NoxRemoteConnectManager::onSendTimeout(int msgType)
{
    emit sendTimeout(msgType);
}

void NoxRemoteConnectManager::onMsgVersionNotMatch(int flag)
{
    emit msgVersionNotMatch(flag);
}

// What a connection does with these messages lands with the connection flows; until then
// the messages are only released.
void NoxRemoteConnectManager::onRecvMsgDetach(NoxDiskMessage* info)
{
    delete info;
}

void NoxRemoteConnectManager::onRecvMsgReconn(NoxDiskMessage* info)
{
    delete info;
}

void NoxRemoteConnectManager::onRecvMsgQrConnReq(NoxDiskMessage* info)
{
    delete info;
}

void NoxRemoteConnectManager::onRecvMsgReachRspd(NoxDiskMessage* info, bool flag)
{
    Q_UNUSED(flag)
    delete info;
}

void NoxRemoteConnectManager::onRecvMsgDoConn(NoxDiskMessage* info)
{
    delete info;
}
