#pragma once

#include <atomic>
#include <functional>

#include <QHash>
#include <QJsonObject>
#include <QMutex>
#include <QRecursiveMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "NoxBaseFacilityList.h"
#include "NoxQrGuessLimiter.h"
#include "NoxSingleton.h"

class CommManager;
class ConnectTimer;
class NoxBaseFacility;
class NoxDiskManager;
class NoxDiskMessage;
class NoxRemotePushReceiver;
class QTimer;

// Owns the PC's relationship with the user's phones: the user's own devices with their
// reachability, the connected phones with their routes (LAN or relay), and the rotating
// QR key a phone must present to connect. Every change is signalled to the pages.
class NoxRemoteConnectManager : public QObject
{
    Q_OBJECT
public:
    static NoxRemoteConnectManager* instance() { return NoxSingleton<NoxRemoteConnectManager>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxRemoteConnectManager>::destroyInstance(); }
    ~NoxRemoteConnectManager() override;

    static constexpr int kQrKeyRange = 10000;
    static constexpr int kUpdateDelayMs = 3000;
    static constexpr int kHeartBeatMs = 30000;
    static constexpr int kConnectAttemptMs = 5000;
    static constexpr int kSettleMs = 100;
    // Ids of the manager's own requests, apart from the file tasks' and the backups'.
    static constexpr int kFirstTaskId = 30000000;
    // Guessing the QR key: after this many wrong keys from one requester, its requests
    // are ignored for a while.
    static constexpr int kMaxWrongQrKeys = NoxQrGuessLimiter::kMaxWrong;

    static const char* const kTooOldAppError;
    static const char* const kConnectTimeoutError;
    static const char* const kMobileDataRefusal;
    static const char* const kManualRefusal;

    void connectDevice(const QString& deviceId);
    void disconnectDevice(const QString& deviceId);
    void disconnectAll();
    void clearMyDevices();

    // The current QR key (0 to 9999) a phone must present to connect.
    int qrKey();
    // Whether a request presenting key may connect; on yes the key is renewed in the same
    // step, so one key connects one request. requester: the LAN address of a QrConnReq, or
    // the phone of a push request. Runs on the receiving thread too.
    bool acceptQrKey(int key, const QString& requester);

    void deviceRoute(int usrId, const QString& deviceId, bool* found, bool* isLocal, QString* url);

    // Called with a phone's device id when its link drops, so that its photo backups pause.
    // The photo backup service lives above this layer; the composition root sets it.
    using PhotoBackupStopper = std::function<void(const QString& deviceId)>;
    static void setPhotoBackupStopper(PhotoBackupStopper stopper);
    void deviceNames(int usrId, const QString& deviceId, bool* found, QString* ownerName, QString* deviceName);

    // Snapshots for the pages and tests (copies the caller owns).
    QList<NoxBaseFacility> connectedDevices();
    QList<NoxBaseFacility> myDevices();
    NoxBaseFacilityList* connectedList() { return &m_connectedList; }

    CommManager* commManager() const { return m_comm; }

signals:
    void bindError();
    void updateQrRandomKey(int key);
    void updateMyDeviceList();
    void deviceConnected(NoxBaseFacility* facility, int index);
    void deviceDetached(NoxBaseFacility* facility);
    void deviceEjected(NoxBaseFacility* facility);
    void deviceRefused(NoxBaseFacility* facility, QString reason);
    void sendTimeout(int msgType);
    void msgVersionNotMatch(int flag);
    void deviceConnectError(QString error);
    void deviceContinueQuery(NoxBaseFacility* facility);
    void devicePolicyDetached(NoxBaseFacility* facility, QString reason);
    void deviceLocalChanged(QString deviceId, bool isLocal, QString url);
    void deviceConnectFailed(QString deviceId, QString deviceName);
    // The relay did not pass on the user's disconnect of a relayed phone: the phone still
    // counts itself connected, so the record stays connected.
    void deviceDisconnectFailed(QString deviceId, QString deviceName);

public slots:
    void onBindError();
    // Renews the QR key; also called from pool threads after a valid QrConnReq.
    void onUpdateQrRandomKey();
    // LAN messages from the phones. Each slot owns and deletes the message it receives.
    // Virtual so that the messaging can be observed on its own.
    virtual void onRecvMsgDetach(NoxDiskMessage* info);
    virtual void onRecvMsgReconn(NoxDiskMessage* info);
    virtual void onRecvMsgQrConnReq(NoxDiskMessage* info);
    virtual void onRecvMsgReachRspd(NoxDiskMessage* info, bool flag);
    virtual void onRecvMsgDoConn(NoxDiskMessage* info);
    void onReceiveMyUDiskList(NoxBaseFacilityList* list);
    void onReceivePushConnect(QJsonObject data);
    void onReceivePushState(QJsonObject data);
    void onSendTimeout(int msgType);
    void onMsgVersionNotMatch(int flag);
    void onUpdateDeviceBrowserHistory(QString deviceId, int category, QStringList* pathList);
    // A LAN file task timed out on a phone.
    void onRemoteOptorTimeout(int type, QString deviceId);

protected:
    NoxRemoteConnectManager();

private slots:
    void onUpdateTimerOut();
    void onLocalDeviceConnect(NoxDiskMessage* info);
    void onUsrLogin(int code);
    void onUsrLogout();
    void onIpChanged();
    void onHeartBeatTimeout();
    void onConnectTimeout(QString deviceId);

private:
    friend class NoxSingleton<NoxRemoteConnectManager>;

    enum class ProbeFor { Staging, Connected };
    struct Probe
    {
        ProbeFor target;
        QString deviceId;
    };

    // Unique across instances: an answer to a request of an earlier manager must not match
    // a request of this one.
    static int nextTaskId();
    void renewQrKey();
    void startConnectTimer(const QString& deviceId);
    void dropConnectTimer(const QString& deviceId);
    NoxBaseFacility* takeConnected(const QString& deviceId);
    void stopPhotoBackups(const QString& deviceId);
    void reportUnhandledPush(const QJsonObject& data);

    // Requests and their answers.
    void probe(ProbeFor target, const NoxBaseFacility& facility, const QString& url);
    void onProbeAnswer(int id, int code, const QString& url);
    void askNetwork(const NoxBaseFacility& facility);
    void onNetworkAnswer(int id, int code, const QString& ip, int port, int networkState);
    // A connected phone is now said to be at ip:port: try its file service there.
    void probeAt(const QString& deviceId, const QString& ip, int port);
    void startUserHandshake(const NoxBaseFacility& facility);
    void onHandshakeAnswer(int id, int code, QString deviceId, QString deviceName, int deviceType, int appVersion);
    // Emits deviceConnected for the connected record of that id, if it is still there;
    // settle: first give the pages a moment (events are processed meanwhile).
    void announceConnected(const QString& deviceId, bool settle);
    void finishPhoneHandshake(NoxBaseFacility* pending, int code, const QString& deviceId, const QString& deviceName,
                              int deviceType, int appVersion);
    // Returns the task id of the request.
    int sendRelayConnect(const QString& cmd, const QString& pushId, int toUid, const QString& toDeviceId,
                         int toDeviceType);
    void onAcceptAnswer(int id, int code);
    void onDisconnectAnswer(int id, int code);
    void sendDisconnDisk(const NoxBaseFacility& facility);
    void setLocal(NoxBaseFacility* facility, bool local);

    CommManager* m_comm = nullptr;
    NoxDiskManager* m_diskManager = nullptr;
    NoxRemotePushReceiver* m_pushReceiver = nullptr;

    // Recursive: a renewal announces the new key under the lock, and a page receiving that
    // directly may read the key.
    QRecursiveMutex m_keyMutex;
    int m_qrKey = -1;
    NoxQrGuessLimiter m_qrGuesses; // under the key mutex

    QMutex m_connectedMutex;
    NoxBaseFacilityList m_connectedList;
    QMutex m_myDevicesMutex;
    NoxBaseFacilityList m_myDeviceList;
    QMutex m_stagingMutex;
    NoxBaseFacilityList m_stagingList;
    QMutex m_timersMutex;
    QHash<QString, ConnectTimer*> m_connectTimers; // by lower-case device id
    // Phones that asked to connect on the LAN, waiting for the hand-shake answer, by the
    // task id of that hand-shake (owned).
    QHash<int, NoxBaseFacility*> m_pendingFacilities;
    // Push requests accepted here, waiting for the relay to pass the "ACCEPT" on (owned).
    QHash<int, NoxBaseFacility*> m_pendingAccepts;
    // Relayed phones the user disconnected, waiting for the relay's answer (owned).
    QHash<int, NoxBaseFacility*> m_pendingDisconnects;

    QTimer* m_updateTimer = nullptr;
    QTimer* m_heartBeatTimer = nullptr;

    QHash<int, Probe> m_probes;
    QHash<int, QString> m_networkQueries;  // task id → device id
    QHash<int, QString> m_userHandshakes;  // task id → device id
};
