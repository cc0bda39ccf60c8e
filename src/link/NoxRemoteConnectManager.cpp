/*
 * Keeps the PC's connections to phones in two lists, each under its own mutex: the user's own
 * devices (staged, then published) and the connected ones. A connection starts in one of three
 * ways. The user can pick an own device, which leads to a LAN hand-shake or a relay OPEN. A phone
 * can ask on the LAN (DoConn or a QR request), which leads to a hand-shake. A phone can also ask
 * through the relay with the QR key. Probes, address queries and relay commands run through the
 * client helper, keyed by a task id in a map. An answer does nothing once its entry is gone or the
 * manager is destroyed.
 */
#include "NoxRemoteConnectManager.h"

#include <QPointer>
#include <QTimer>
#include <QUrl>

#include "CommManager.h"
#include "ConnectTimer.h"
#include "MsgPacket.h"
#include "NoxBaseFacility.h"
#include "NoxClientHelper.h"
#include "NoxDiskManager.h"
#include "NoxDiskMessage.h"
#include "NoxRemotePushReceiver.h"
#include "NoxUser.h"
#include "NoxUserActionRecord.h"
#include "NoxUtils.h"

// These are UTF-8 byte strings; each site that emits one converts it with QString::fromUtf8.
const char* const NoxRemoteConnectManager::kTooOldAppError = "对方优盘APP版本过低, 无法连接";
const char* const NoxRemoteConnectManager::kConnectTimeoutError = "与对方优盘连接超时, 请检查网络情况是否正常";
const char* const NoxRemoteConnectManager::kMobileDataRefusal =
    "不允许2G/3G/4G网络下文件传输请求, 无法连接. 可在移动端的\"更多\"->\"设置\"中切换";
const char* const NoxRemoteConnectManager::kManualRefusal = "拒绝了您的连接请求";

namespace {

// Usage record types of a connection: by the route it took.
constexpr int kRouteLan = 1;
// Passed to recordConnectByMyDevice: the LAN route for a hand-shake answer, the relay route for an
// OPENED push.
constexpr int kRouteRelay = 2;

QString str(const QJsonObject& data, const char* key)
{
    // A missing key or a non-string value gives an empty string.
    return data.value(QLatin1String(key)).toString();
}

// Some senders put numbers in strings; both forms are read.
int num(const QJsonObject& data, const char* key, int fallback = 0)
{
    // For example, "42" gives 42 and "4x" gives the fallback. The number 42 gives 42, and a
    // missing key or another type gives the fallback through toInt.
    const QJsonValue value = data.value(QLatin1String(key));
    if (value.isString()) {
        bool ok = false;
        const int n = value.toString().toInt(&ok);
        return ok ? n : fallback;
    }
    return value.toInt(fallback);
}

// One counter shared by all task kinds, so the ids in the probe, query, hand-shake and pending
// maps are distinct. It is atomic, so concurrent callers each draw their own id.
std::atomic<int> g_nextTaskId{NoxRemoteConnectManager::kFirstTaskId};

} // namespace

int NoxRemoteConnectManager::nextTaskId()
{
    // Post-increment: the first call returns kFirstTaskId.
    return g_nextTaskId++;
}

NoxRemoteConnectManager::NoxRemoteConnectManager()
{
    // Registered so that these pointer types can travel through queued signal connections.
    qRegisterMetaType<NoxDiskMessage*>("NoxDiskMessage*");
    qRegisterMetaType<NoxBaseFacility*>("NoxBaseFacility*");
    qRegisterMetaType<NoxBaseFacilityList*>("NoxBaseFacilityList*");

    m_comm = CommManager::instance();
    m_diskManager = NoxDiskManager::instance();
    m_pushReceiver = NoxRemotePushReceiver::instance();

    // Single-shot, and restarted by every new server list. The staged list is therefore published
    // kUpdateDelayMs after the last list, which gives the probes that long to mark devices
    // reachable.
    m_updateTimer = new QTimer(this);
    m_updateTimer->setSingleShot(true);
    m_updateTimer->setInterval(kUpdateDelayMs);

    m_qrKey = NoxUtils::randomInt(kQrKeyRange);
    m_comm->setConnectManager(this);
    m_comm->start();

    m_heartBeatTimer = new QTimer(this);

    connect(m_updateTimer, &QTimer::timeout, this, &NoxRemoteConnectManager::onUpdateTimerOut);
    connect(m_diskManager, &NoxDiskManager::receiveMyUDiskList, this, &NoxRemoteConnectManager::onReceiveMyUDiskList);
    connect(m_pushReceiver, &NoxRemotePushReceiver::receivePushConnect, this,
            &NoxRemoteConnectManager::onReceivePushConnect);
    connect(m_pushReceiver, &NoxRemotePushReceiver::receivePushState, this,
            &NoxRemoteConnectManager::onReceivePushState);
    connect(NoxUser::instance(), &NoxUser::loginResult, this, &NoxRemoteConnectManager::onUsrLogin);
    connect(NoxUser::instance(), &NoxUser::logoutResult, this, &NoxRemoteConnectManager::onUsrLogout);
    connect(m_comm, &CommManager::ipChanged, this, &NoxRemoteConnectManager::onIpChanged);
    // The same address change also reaches the push receiver.
    connect(m_comm, &CommManager::ipChanged, m_pushReceiver, &NoxRemotePushReceiver::onIpChanged);
    connect(m_heartBeatTimer, &QTimer::timeout, this, &NoxRemoteConnectManager::onHeartBeatTimeout);
    m_heartBeatTimer->start(kHeartBeatMs);
}

NoxRemoteConnectManager::~NoxRemoteConnectManager()
{
    // Stops the comm manager before destroying it, then destroys the other singletons this manager
    // started using.
    m_comm->stop();
    CommManager::destroyInstance();
    m_comm = nullptr;
    NoxDiskManager::destroyInstance();
    NoxRemotePushReceiver::destroyInstance();
    // The pending maps own their records, so a hand-shake, ACCEPT or DISCONNECT still in flight
    // loses its record here. Its callback then finds the manager gone.
    qDeleteAll(m_pendingFacilities);
    m_pendingFacilities.clear();
    qDeleteAll(m_pendingAccepts);
    m_pendingAccepts.clear();
    qDeleteAll(m_pendingDisconnects);
    m_pendingDisconnects.clear();
    // Timers are taken under their own mutex, as in startConnectTimer and dropConnectTimer.
    QMutexLocker locker(&m_timersMutex);
    qDeleteAll(m_connectTimers);
    m_connectTimers.clear();
}

// ---- QR key ----------------------------------------------------------------------------

int NoxRemoteConnectManager::qrKey()
{
    QMutexLocker locker(&m_keyMutex);
    return m_qrKey;
}

bool NoxRemoteConnectManager::acceptQrKey(int key, const QString& requester)
{
    QMutexLocker locker(&m_keyMutex);
    // The limiter and the key share m_keyMutex, so one requester's check and renewal cannot
    // interleave with another's.
    if (m_qrGuesses.check(requester, key, m_qrKey, NoxUtils::currentMSecs()) != NoxQrGuessLimiter::Verdict::Accepted)
        return false;
    renewQrKey(); // under the same lock: one key connects one request
    return true;
}

void NoxRemoteConnectManager::renewQrKey()
{
    // Emitted under the lock, so that the key announced last is the key in force.
    QMutexLocker locker(&m_keyMutex);
    m_qrKey = NoxUtils::randomInt(kQrKeyRange);
    emit updateQrRandomKey(m_qrKey);
}

void NoxRemoteConnectManager::onUpdateQrRandomKey()
{
    renewQrKey();
}

// ---- Pass-through --------------------------------------------------------------------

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

void NoxRemoteConnectManager::onUpdateDeviceBrowserHistory(QString deviceId, int category, QStringList* pathList)
{
    // The device is updated in place under the connected-list lock; an unknown device changes
    // nothing.
    QMutexLocker locker(&m_connectedMutex);
    if (NoxBaseFacility* facility = m_connectedList.find(deviceId)) {
        facility->setCategory(category);
        if (pathList)
            facility->setPathList(*pathList);
    }
    // The list is owned here and deleted whether or not it was used; null is accepted.
    delete pathList;
}

// ---- Snapshots and routes --------------------------------------------------------------

static QList<NoxBaseFacility> copiesOf(QMutex& mutex, const NoxBaseFacilityList& list)
{
    // Copies the list by value under the lock, so callers can read the result without the lock
    // while the list changes.
    QMutexLocker locker(&mutex);
    QList<NoxBaseFacility> result;
    for (int i = 0; i < list.count(); ++i)
        result << *list.at(i);
    return result;
}

QList<NoxBaseFacility> NoxRemoteConnectManager::connectedDevices()
{
    return copiesOf(m_connectedMutex, m_connectedList);
}

QList<NoxBaseFacility> NoxRemoteConnectManager::myDevices()
{
    return copiesOf(m_myDevicesMutex, m_myDeviceList);
}

void NoxRemoteConnectManager::deviceRoute(int usrId, const QString& deviceId, bool* found, bool* isLocal, QString* url)
{
    QMutexLocker locker(&m_connectedMutex);
    const NoxBaseFacility* facility = m_connectedList.find(deviceId);
    // A device counts as found only if its stored user id matches as well.
    const bool match = facility && facility->usrId() == usrId;
    if (found)
        *found = match;
    if (isLocal)
        *isLocal = match && facility->isLocal();
    if (url)
        *url = match && facility->isLocal() ? facility->url() : QString();
}

void NoxRemoteConnectManager::deviceNames(int usrId, const QString& deviceId, bool* found, QString* ownerName,
                                          QString* deviceName)
{
    QMutexLocker locker(&m_connectedMutex);
    const NoxBaseFacility* facility = m_connectedList.find(deviceId);
    const bool match = facility && facility->usrId() == usrId;
    if (found)
        *found = match;
    if (ownerName)
        *ownerName = match ? facility->ownerName() : QString();
    if (deviceName)
        *deviceName = match ? facility->deviceName() : QString();
}

// The signal carries the URL only when the device became local.
void NoxRemoteConnectManager::setLocal(NoxBaseFacility* facility, bool local)
{
    facility->setIsLocal(local);
    emit deviceLocalChanged(facility->deviceId(), local, local ? facility->url() : QString());
}

// ---- The user's devices ----------------------------------------------------------------

void NoxRemoteConnectManager::onReceiveMyUDiskList(NoxBaseFacilityList* list)
{
    // Replaces the staged list with copies of the server's list, probes each staged device at its
    // URL, then restarts the publish timer.
    QList<NoxBaseFacility> staged;
    {
        QMutexLocker locker(&m_stagingMutex);
        m_stagingList.clear();
        for (int i = 0; list && i < list->count(); ++i) {
            auto* copy = new NoxBaseFacility(*list->at(i));
            // Only copies that the list accepted are probed.
            if (m_stagingList.append(copy))
                staged << *copy;
        }
    }
    // Probes go out after the lock is released; their answers update the staged entries by device
    // id.
    for (const NoxBaseFacility& facility : staged)
        probe(ProbeFor::Staging, facility, facility.url());
    // The incoming list is owned here and deleted once its items are copied.
    delete list;
    // Because the timer restarts, a burst of lists is published once, kUpdateDelayMs after the
    // last one.
    m_updateTimer->start();
}

void NoxRemoteConnectManager::onUpdateTimerOut()
{
    {
        // Staging is locked before own devices here, and elsewhere own devices are locked before
        // connected. Keeping this one order means two threads never wait on each other.
        QMutexLocker staging(&m_stagingMutex);
        QMutexLocker mine(&m_myDevicesMutex);
        NoxUser* user = NoxUser::instance();
        // When signed out or when nothing is staged, the published list stays as it was and the
        // stage is emptied.
        if (!user->isLogin() || m_stagingList.isEmpty()) {
            m_stagingList.clear();
            return;
        }
        // Each staged device is moved into the published list. If the server sends A, B, C and A
        // and C are reachable, the result is C, A, B.
        m_myDeviceList.clear();
        while (!m_stagingList.isEmpty()) {
            NoxBaseFacility* facility = m_stagingList.takeAt(0);
            facility->setOwnerName(user->nick());
            // Reachable devices first (in reverse server order), then the others.
            if (facility->state() == NoxBaseFacility::StateLan || facility->state() == NoxBaseFacility::StateOnline)
                m_myDeviceList.prepend(facility);
            else
                m_myDeviceList.append(facility);
        }
    }
    // Emitted after the locks are released, so slots can call myDevices().
    emit updateMyDeviceList();
}

void NoxRemoteConnectManager::clearMyDevices()
{
    QMutexLocker locker(&m_myDevicesMutex);
    m_myDeviceList.clear();
}

// A phone's reply to reachability, matched to a staged device by the device id it carries as
// content.
void NoxRemoteConnectManager::onRecvMsgReachRspd(NoxDiskMessage* info, bool flag)
{
    Q_UNUSED(flag)
    {
        bool portOk = false;
        // The port is parsed outside the lock; only a text that parses as a whole number passes.
        const int port = info->port().toInt(&portOk);
        QMutexLocker locker(&m_stagingMutex);
        NoxBaseFacility* facility = m_stagingList.find(info->content());
        // The port goes into the phone's URL: a port number and nothing else.
        if (facility && portOk && NoxUtils::isUsablePort(port) && NoxUtils::isIpv4Literal(info->ip())) {
            facility->setState(NoxBaseFacility::StateLan);
            facility->setIsLocal(true);
            facility->setIp(info->ip());
            facility->setPort(port);
            facility->setUrl(NoxBaseFacility::lanUrl(info->ip(), port));
        }
    }
    // The message is owned here and deleted whether or not it matched.
    delete info;
}

// ---- Probes and network queries --------------------------------------------------------

void NoxRemoteConnectManager::probe(ProbeFor target, const NoxBaseFacility& facility, const QString& url)
{
    // Each probe gets a fresh id, recorded with its target list and device; the answer is dropped
    // unless that id is still in the map.
    const int id = nextTaskId();
    m_probes.insert(id, Probe{target, facility.deviceId()});
    // The QPointer turns the callback into a no-op if the manager is destroyed first.
    QPointer<NoxRemoteConnectManager> self(this);
    NoxClientHelper::instance()->accessable(id, url, facility.usrId(), facility.deviceId(), facility.deviceType(), 0,
                                            [self](int taskId, int code, QString baseUrl) {
                                                if (self)
                                                    self->onProbeAnswer(taskId, code, baseUrl);
                                            });
}

void NoxRemoteConnectManager::onProbeAnswer(int id, int code, const QString& url)
{
    if (!m_probes.contains(id))
        return;
    // take() removes the entry, so a second answer for the same id is ignored.
    const Probe probe = m_probes.take(id);
    if (code == -2)
        return; // an app that does not know the probe: nothing learnt
    if (probe.target == ProbeFor::Staging) {
        QMutexLocker locker(&m_stagingMutex);
        if (NoxBaseFacility* facility = m_stagingList.find(probe.deviceId)) {
            // Staged devices only gain state: a failed probe clears isLocal but leaves the
            // server's state as it was.
            facility->setIsLocal(code == 0);
            if (code == 0)
                facility->setState(NoxBaseFacility::StateLan);
        }
        return;
    }
    // A placeholder that is overwritten under the lock. The signals and the follow-up query use
    // this copy, not the live record.
    NoxBaseFacility snapshot(0, 0, 0, QString(), QString(), QString());
    bool lost = false;
    {
        QMutexLocker locker(&m_connectedMutex);
        NoxBaseFacility* facility = m_connectedList.find(probe.deviceId);
        if (!facility)
            return;
        if (code == 0) {
            // An empty url keeps the stored address.
            if (!url.isEmpty()) {
                // The phone answered there: that is its address now (a Detach comes from it).
                const QUrl answered(url);
                facility->setUrl(url);
                facility->setIp(answered.host());
                // A URL without a port keeps the stored port, since QUrl::port returns the default
                // it is given.
                facility->setPort(answered.port(facility->port()));
            }
            facility->setIsLocal(true);
            snapshot = *facility;
        } else if (facility->isLocal()) {
            facility->setIsLocal(false);
            snapshot = *facility;
            lost = true;
        } else {
            // The device is already remote: nothing changed and nothing is announced.
            return;
        }
    }
    // Announced from the copy after the lock is released, so slots can call back into this
    // manager.
    if (code == 0) {
        emit deviceLocalChanged(snapshot.deviceId(), true, snapshot.url());
    } else if (lost) {
        emit deviceLocalChanged(snapshot.deviceId(), false, QString());
        askNetwork(snapshot);
    }
}

// Asks for the phone's current address and port under a fresh task id; a successful answer leads
// to a probe there.
void NoxRemoteConnectManager::askNetwork(const NoxBaseFacility& facility)
{
    const int id = nextTaskId();
    m_networkQueries.insert(id, facility.deviceId());
    QPointer<NoxRemoteConnectManager> self(this);
    NoxClientHelper::instance()->askNetwork(
        id, facility.usrId(), facility.deviceId(), facility.deviceType(),
        [self](int taskId, int code, QString ip, int port, QString deviceId, int networkState) {
            Q_UNUSED(deviceId)
            if (self)
                self->onNetworkAnswer(taskId, code, ip, port, networkState);
        });
}

void NoxRemoteConnectManager::onNetworkAnswer(int id, int code, const QString& ip, int port, int networkState)
{
    // networkState and the answer's device id are not used; the device id comes from the map.
    Q_UNUSED(networkState)
    if (!m_networkQueries.contains(id))
        return;
    const QString deviceId = m_networkQueries.take(id);
    // A non-zero code ends the query with no change. The device stays remote until the next
    // heartbeat asks again.
    if (code == 0)
        probeAt(deviceId, ip, port);
}

void NoxRemoteConnectManager::probeAt(const QString& deviceId, const QString& ip, int port)
{
    // Pasted into a URL that file traffic and routing headers follow: anything but an
    // address and a port could name another host.
    if (!NoxUtils::isIpv4Literal(ip) || !NoxUtils::isUsablePort(port))
        return;
    NoxBaseFacility snapshot(0, 0, 0, QString(), QString(), QString());
    {
        QMutexLocker locker(&m_connectedMutex);
        NoxBaseFacility* facility = m_connectedList.find(deviceId);
        if (!facility)
            return;
        // Only the URL is set here; isLocal becomes true only if the probe at that address
        // succeeds.
        facility->setUrl(NoxBaseFacility::lanUrl(ip, port));
        snapshot = *facility;
    }
    // Probed as Connected, so a successful answer may also update the address from the URL that
    // answered.
    probe(ProbeFor::Connected, snapshot, snapshot.url());
}

void NoxRemoteConnectManager::onRemoteOptorTimeout(int type, QString deviceId)
{
    Q_UNUSED(type)
    NoxBaseFacility snapshot(0, 0, 0, QString(), QString(), QString());
    {
        QMutexLocker locker(&m_connectedMutex);
        NoxBaseFacility* facility = m_connectedList.find(deviceId);
        // Only a local device with a signed-in owner (usrId not 0) is switched to the relay route;
        // others are left alone.
        if (!facility || !facility->isLocal() || facility->usrId() == 0)
            return;
        facility->setIsLocal(false);
        snapshot = *facility;
    }
    emit deviceLocalChanged(snapshot.deviceId(), false, QString());
    // After the signal, the new address is sought just as after a failed probe.
    askNetwork(snapshot);
}

void NoxRemoteConnectManager::onIpChanged()
{
    // The QR key is renewed on every address change.
    renewQrKey();
    QStringList changed;
    {
        QMutexLocker locker(&m_connectedMutex);
        // Every local connection is marked remote; the next heartbeat queries their addresses and
        // probes them again.
        for (int i = 0; i < m_connectedList.count(); ++i) {
            NoxBaseFacility* facility = m_connectedList.at(i);
            if (facility->isLocal()) {
                facility->setIsLocal(false);
                changed << facility->deviceId();
            }
        }
    }
    // The signals go out after the lock is released.
    for (const QString& deviceId : changed)
        emit deviceLocalChanged(deviceId, false, QString());
}

void NoxRemoteConnectManager::onHeartBeatTimeout()
{
    // While signed out, there are no probes and no queries.
    if (!NoxUser::instance()->isLogin())
        return;
    // Works on copies, so probes start without the connected-list lock held.
    const QList<NoxBaseFacility> connected = connectedDevices();
    for (const NoxBaseFacility& facility : connected) {
        // Local devices with a user id are probed again and remote ones get an address query. A
        // local device with usrId 0 is left as it is.
        if (facility.isLocal() && facility.usrId() != 0)
            probe(ProbeFor::Connected, facility, facility.url());
        else if (!facility.isLocal())
            askNetwork(facility);
    }
}

// ---- Account ---------------------------------------------------------------------------

void NoxRemoteConnectManager::onUsrLogin(int code)
{
    // Only a successful login (code 0) renews the key.
    if (code == 0)
        renewQrKey();
}

void NoxRemoteConnectManager::onUsrLogout()
{
    renewQrKey();
}

// ---- User-initiated connection ---------------------------------------------------------

void NoxRemoteConnectManager::startConnectTimer(const QString& deviceId)
{
    // Keyed by the lower-cased id, so ids that differ only in case share one timer.
    QMutexLocker locker(&m_timersMutex);
    ConnectTimer*& timer = m_connectTimers[deviceId.toLower()];
    if (!timer) {
        // Created once per device and reused by later attempts until it is dropped.
        timer = new ConnectTimer(deviceId);
        connect(timer, &ConnectTimer::timeout, this, &NoxRemoteConnectManager::onConnectTimeout);
    }
    timer->start();
}

void NoxRemoteConnectManager::dropConnectTimer(const QString& deviceId)
{
    ConnectTimer* timer = nullptr;
    {
        QMutexLocker locker(&m_timersMutex);
        // Taken out under the lock, then stopped and deleted outside it.
        timer = m_connectTimers.take(deviceId.toLower());
    }
    if (timer) {
        timer->stop();
        // deleteLater is used because this can run from within the timer's own timeout signal,
        // through onConnectTimeout.
        timer->deleteLater();
    }
}

void NoxRemoteConnectManager::connectDevice(const QString& deviceId)
{
    // A placeholder, filled from the own-devices list under its lock.
    NoxBaseFacility snapshot(0, 0, 0, QString(), QString(), QString());
    {
        QMutexLocker locker(&m_myDevicesMutex);
        const NoxBaseFacility* facility = m_myDeviceList.find(deviceId);
        if (!facility)
            return;
        snapshot = *facility;
    }
    // The route follows the state stored in the own-devices list: a LAN hand-shake, a relay OPEN,
    // or nothing at all.
    if (snapshot.state() == NoxBaseFacility::StateLan) {
        startUserHandshake(snapshot);
    } else if (snapshot.state() == NoxBaseFacility::StateOnline) {
        // The OPEN's own answer is ignored; success arrives later as an OPENED push.
        sendRelayConnect(QStringLiteral("OPEN"), QString(), snapshot.usrId(), snapshot.deviceId(),
                         snapshot.deviceType());
        // The attempt's end is announced after its full window, whatever the phone answers.
        QTimer::singleShot(kConnectAttemptMs, Qt::PreciseTimer, this, [this] { emit sendTimeout(19); });
    }
    // Off line: nothing is sent; the timer reports the failure.
    startConnectTimer(snapshot.deviceId());
}

void NoxRemoteConnectManager::startUserHandshake(const NoxBaseFacility& facility)
{
    // The task id maps to the device id that was asked for, which may differ from the id in the
    // answer.
    const int id = nextTaskId();
    m_userHandshakes.insert(id, facility.deviceId());
    QPointer<NoxRemoteConnectManager> self(this);
    NoxClientHelper::instance()->desktopStartConnect(
        id, facility.url(),
        [self](int taskId, int code, QString deviceId, QString deviceName, int deviceType, int appVersion) {
            if (self)
                self->onHandshakeAnswer(taskId, code, deviceId, deviceName, deviceType, appVersion);
        });
}

void NoxRemoteConnectManager::onHandshakeAnswer(int id, int code, QString deviceId, QString deviceName, int deviceType,
                                                int appVersion)
{
    // Success without an id names no phone: nothing can be connected on it.
    if (code == 0 && deviceId.trimmed().isEmpty())
        code = -1;
    // A pending phone record under this id marks a phone-initiated hand-shake, which
    // finishPhoneHandshake completes; any other id must belong to a user's hand-shake.
    if (NoxBaseFacility* pending = m_pendingFacilities.take(id)) {
        finishPhoneHandshake(pending, code, deviceId, deviceName, deviceType, appVersion);
        return;
    }
    // Ids already answered or never issued here are ignored.
    if (!m_userHandshakes.contains(id))
        return;
    const QString asked = m_userHandshakes.take(id);
    // Recorded for every answer, success or not, as the LAN route.
    NoxUserActionRecord::instance()->recordConnectByMyDevice(kRouteLan, code == 0);
    if (code == 0) {
        // The timer is dropped only on success; on failure it runs out and reports the failure
        // itself.
        dropConnectTimer(asked);
        QString announced;
        bool added = false;
        {
            // Own devices are locked before connected, as elsewhere.
            QMutexLocker mine(&m_myDevicesMutex);
            QMutexLocker locker(&m_connectedMutex);
            // A device already connected, for example through the relay, adds nothing but is
            // announced again.
            if (m_connectedList.contains(deviceId)) {
                announced = deviceId;
            } else if (const NoxBaseFacility* own = m_myDeviceList.find(asked)) {
                auto* copy = new NoxBaseFacility(*own);
                // What the answer leaves out stays as the registry knew it.
                if (deviceType >= 0)
                    copy->setDeviceType(deviceType);
                if (!deviceName.isEmpty())
                    copy->setDeviceName(deviceName);
                if (appVersion >= 0)
                    copy->setAppVersion(appVersion);
                copy->setIsLocal(true);
                announced = asked;
                added = m_connectedList.prepend(copy); // false: already there, the copy is gone
            }
        }
        // Nothing is announced if the picked device left the own list in the meantime.
        if (!announced.isEmpty())
            announceConnected(announced, added);
    }
    // Emitted for every answer, success or failure, to end the attempt.
    emit sendTimeout(19);
}

void NoxRemoteConnectManager::onConnectTimeout(QString deviceId)
{
    // Reported first, then the timer is dropped; a device that connected in the meantime is not
    // reported as a failure.
    emit sendTimeout(19);
    dropConnectTimer(deviceId);
    bool connected;
    {
        QMutexLocker locker(&m_connectedMutex);
        connected = m_connectedList.contains(deviceId);
    }
    if (connected)
        return;
    QString name;
    {
        QMutexLocker locker(&m_myDevicesMutex);
        const NoxBaseFacility* own = m_myDeviceList.find(deviceId);
        // A device no longer among the user's own is not reported either.
        if (!own)
            return;
        name = own->deviceName();
    }
    emit deviceConnectFailed(deviceId, name);
}

// ---- Phone-initiated LAN connection ----------------------------------------------------

void NoxRemoteConnectManager::onRecvMsgDoConn(NoxDiskMessage* info)
{
    // A DoConn takes the same path as a QR request, only without the usage record.
    onLocalDeviceConnect(info);
}

void NoxRemoteConnectManager::onRecvMsgQrConnReq(NoxDiskMessage* info)
{
    NoxUserActionRecord::instance()->recordConnectByQrCode();
    onLocalDeviceConnect(info);
}

void NoxRemoteConnectManager::onLocalDeviceConnect(NoxDiskMessage* info)
{
    bool portOk = false;
    const int port = info->port().toInt(&portOk);
    const QString ip = info->ip();
    // The address comes from the datagram's source, and the port text must parse as a usable
    // number.
    if (!portOk || !NoxUtils::isUsablePort(port) || !NoxUtils::isIpv4Literal(ip)) {
        delete info; // no file service to shake hands with
        return;
    }
    // This URL identifies the phone's hand-shake; a second request from the same address and port
    // produces the same string and matches below.
    const QString url = NoxBaseFacility::lanUrl(ip, port);
    // A phone that asks again while its hand-shake runs (it retransmits) joins that one;
    // other phones get hand-shakes of their own.
    for (const NoxBaseFacility* pending : qAsConst(m_pendingFacilities)) {
        if (pending->url() == url) {
            delete info;
            return;
        }
    }
    // The device id stays unset until the hand-shake answer names one.
    auto* pending = new NoxBaseFacility(info->ownerName(), info->usrId(), info->deviceType(), QString(), ip, port);
    pending->setIsLocal(true);
    // info is deleted only after its fields have been copied.
    delete info;
    const int id = nextTaskId();
    // The pending map owns the record until the answer takes it out.
    m_pendingFacilities.insert(id, pending);
    QPointer<NoxRemoteConnectManager> self(this);
    NoxClientHelper::instance()->desktopStartConnect(
        id, url, [self](int taskId, int code, QString deviceId, QString deviceName, int deviceType, int appVersion) {
            if (self)
                self->onHandshakeAnswer(taskId, code, deviceId, deviceName, deviceType, appVersion);
        });
}

void NoxRemoteConnectManager::finishPhoneHandshake(NoxBaseFacility* pending, int code, const QString& deviceId,
                                                   const QString& deviceName, int deviceType, int appVersion)
{
    // Code -2 shows kTooOldAppError; any other failure shows kConnectTimeoutError.
    if (code != 0) {
        delete pending;
        emit deviceConnectError(QString::fromUtf8(code == -2 ? kTooOldAppError : kConnectTimeoutError));
        return;
    }
    bool added = false;
    {
        QMutexLocker locker(&m_connectedMutex);
        // A phone that is already connected keeps its existing record; the new one is dropped, but
        // the connection is still announced.
        if (m_connectedList.contains(deviceId)) {
            delete pending;
        } else {
            if (appVersion >= 0)
                pending->setAppVersion(appVersion);
            pending->setDeviceId(deviceId);
            // The type the phone announced on the LAN stays unless the answer names one.
            if (deviceType >= 0)
                pending->setDeviceType(deviceType);
            // The name is taken as answered, even when empty, whereas the user route keeps a known
            // name.
            pending->setDeviceName(deviceName);
            added = m_connectedList.prepend(pending);
        }
    }
    announceConnected(deviceId, added);
}

void NoxRemoteConnectManager::announceConnected(const QString& deviceId, bool settle)
{
    // Only a freshly added record waits kSettleMs before it is announced.
    if (settle)
        NoxUtils::sleepMs(kSettleMs);
    // Looked up after the pause: events handled meanwhile may have moved or ended it.
    NoxBaseFacility* record = nullptr;
    int index = -1;
    {
        QMutexLocker locker(&m_connectedMutex);
        record = m_connectedList.find(deviceId);
        // index is the record's position now, 0 unless another device was prepended meanwhile.
        index = m_connectedList.indexOf(deviceId);
    }
    // The signal hands out the live record, which stays in the connected list.
    if (record)
        emit deviceConnected(record, index);
}

// ---- Relay messages --------------------------------------------------------------------

int NoxRemoteConnectManager::sendRelayConnect(const QString& cmd, const QString& pushId, int toUid,
                                              const QString& toDeviceId, int toDeviceType)
{
    // Sends one relay command by name and returns its task id, which callers use as the key for
    // pending records. The answers to OPEN and DISCONNECTED are ignored.
    NoxClientHelper* client = NoxClientHelper::instance();
    const int id = nextTaskId();
    auto ignore = [](int, int) {};
    QPointer<NoxRemoteConnectManager> self(this);
    if (cmd == QLatin1String("OPEN")) {
        client->connectOpen(id, toUid, toDeviceId, toDeviceType, ignore);
    } else if (cmd == QLatin1String("DISCONNECT")) {
        client->connectDisconnect(id, toUid, toDeviceId, toDeviceType, [self](int taskId, int code) {
            if (self)
                self->onDisconnectAnswer(taskId, code);
        });
    } else if (cmd == QLatin1String("DISCONNECTED")) {
        client->connectDisconnected(id, pushId, toUid, toDeviceId, toDeviceType, ignore);
    } else {
        // Any other command, such as ACCEPT or REJECT_TOKEN, goes out as an answer, and only
        // ACCEPT counts as acceptance.
        client->connectAnswer(id, cmd == QLatin1String("ACCEPT"), pushId, toUid, toDeviceId, toDeviceType,
                              [self](int taskId, int code) {
                                  if (self)
                                      self->onAcceptAnswer(taskId, code);
                              });
    }
    return id;
}

void NoxRemoteConnectManager::onAcceptAnswer(int id, int code)
{
    NoxBaseFacility* record = m_pendingAccepts.take(id);
    if (!record)
        return; // a REJECT_TOKEN, or an answer of an earlier manager
    if (code != 0) {
        // The phone never heard the ACCEPT: it does not count itself connected.
        delete record;
        emit deviceConnectError(QString::fromUtf8(kConnectTimeoutError));
        return;
    }
    const QString deviceId = record->deviceId();
    {
        QMutexLocker locker(&m_connectedMutex);
        m_connectedList.prepend(record); // already connected: the copy is dropped
    }
    // There is no settle pause on the relay route.
    announceConnected(deviceId, false);
}

void NoxRemoteConnectManager::onDisconnectAnswer(int id, int code)
{
    NoxBaseFacility* record = m_pendingDisconnects.take(id);
    if (!record)
        return;
    // A delivered DISCONNECT ejects the record, which goes out with the signal.
    if (code == 0) {
        emit deviceEjected(record);
        return;
    }
    // The phone did not hear it and goes on counting itself connected: so does the PC.
    const QString deviceId = record->deviceId();
    const QString deviceName = record->deviceName();
    {
        QMutexLocker locker(&m_connectedMutex);
        // The record goes back to the front of the list.
        m_connectedList.prepend(record);
    }
    emit deviceDisconnectFailed(deviceId, deviceName);
}

void NoxRemoteConnectManager::sendDisconnDisk(const NoxBaseFacility& facility)
{
    // Sent to the phone's own URL; the answer is ignored.
    NoxClientHelper::instance()->disconnDisk(nextTaskId(), facility.url(), facility.usrId(), [](int, int) {});
}

void NoxRemoteConnectManager::reportUnhandledPush(const QJsonObject& data)
{
    m_pushReceiver->reportUnhandled(data);
}

void NoxRemoteConnectManager::onReceivePushConnect(QJsonObject data)
{
    // Dispatches a relay connect push by its cmd; unknown commands go back to the push receiver as
    // unhandled.
    const QString pushId = str(data, "pushId");
    const QString cmd = str(data, "cmd");
    if (cmd == QLatin1String("REQUEST")) {
        const int usrId = num(data, "noxuid");
        const QString userName = str(data, "userName");
        const QString deviceName = str(data, "deviceName");
        const int deviceType = num(data, "deviceType");
        const QString deviceId = str(data, "deviceId");
        bool tokenOk = false;
        // The token must parse as an integer. A missing or non-numeric token is rejected without
        // counting as a guess, because the check short-circuits before acceptQrKey.
        const int token = str(data, "token").toInt(&tokenOk);
        const int appVersion = num(data, "appVersion");
        // Check and renewal in one step, under the same guessing limit as the LAN's.
        const QString requester = QStringLiteral("relay:%1/%2").arg(usrId).arg(deviceId.toLower());
        if (!tokenOk || !acceptQrKey(token, requester)) {
            sendRelayConnect(QStringLiteral("REJECT_TOKEN"), pushId, usrId, deviceId, deviceType);
            return;
        }
        // Connected once the relay has passed the ACCEPT on (onAcceptAnswer).
        auto* record =
            new NoxBaseFacility(usrId, NoxBaseFacility::StateNotSet, deviceType, deviceId, deviceName, QString());
        // A relay record with StateNotSet, carrying the owner and app version the push named.
        record->setOwnerName(userName);
        record->setAppVersion(appVersion);
        // The ACCEPT's task id keys the pending record, which onAcceptAnswer finds again.
        m_pendingAccepts.insert(sendRelayConnect(QStringLiteral("ACCEPT"), pushId, usrId, deviceId, deviceType),
                                record);
    } else if (cmd == QLatin1String("OPENED")) {
        // OPENED confirms a relay OPEN the user started from connectDevice.
        NoxUserActionRecord::instance()->recordConnectByMyDevice(kRouteRelay, true);
        const QString deviceId = str(data, "deviceId");
        dropConnectTimer(deviceId);
        {
            QMutexLocker mine(&m_myDevicesMutex);
            QMutexLocker locker(&m_connectedMutex);
            const NoxBaseFacility* own = m_myDeviceList.find(deviceId);
            // A device no longer among the user's own, or one already connected, adds nothing, but
            // the announcement still runs.
            if (own && !m_connectedList.contains(deviceId)) {
                auto* copy = new NoxBaseFacility(*own);
                // Marked remote, so heartbeats query its address.
                copy->setIsLocal(false);
                copy->setState(NoxBaseFacility::StateNotSet);
                m_connectedList.prepend(copy);
            }
        }
        announceConnected(deviceId, false);
    } else if (cmd == QLatin1String("DISCONNECT")) {
        const int usrId = num(data, "noxuid");
        const int deviceType = num(data, "deviceType");
        const QString deviceId = str(data, "deviceId");
        // DISCONNECTED is confirmed to the phone first, even when no connected record is found.
        sendRelayConnect(QStringLiteral("DISCONNECTED"), pushId, usrId, deviceId, deviceType);
        if (NoxBaseFacility* record = takeConnected(deviceId)) {
            stopPhotoBackups(deviceId);
            emit deviceDetached(record);
        }
    } else if (cmd == QLatin1String("CLOSED_MOBILE_DATA") || cmd == QLatin1String("CLOSED_MANUAL")) {
        const QString deviceId = str(data, "deviceId");
        dropConnectTimer(deviceId);
        NoxBaseFacility* own = nullptr;
        {
            QMutexLocker locker(&m_myDevicesMutex);
            own = m_myDeviceList.find(deviceId);
            // Only a mobile-data refusal changes the stored network state and policy.
            if (own && cmd == QLatin1String("CLOSED_MOBILE_DATA")) {
                own->setNetworkState(0);
                own->setMobileDataPolicy(1);
            }
        }
        // Both refusals end the attempt: the timer is dropped, and deviceRefused carries the
        // matching text.
        if (own)
            emit deviceRefused(own, QString::fromUtf8(cmd == QLatin1String("CLOSED_MANUAL") ? kManualRefusal
                                                                                            : kMobileDataRefusal));
    } else {
        reportUnhandledPush(data);
    }
}

void NoxRemoteConnectManager::onReceivePushState(QJsonObject data)
{
    const QString cmd = str(data, "cmd");
    const QString deviceId = str(data, "deviceId");
    // The own record and the connected record each take the new values, each under its own lock.
    if (cmd == QLatin1String("mobileDataPolicy")) {
        const int networkState = num(data, "networkState");
        const int policy = num(data, "policy");
        {
            QMutexLocker locker(&m_myDevicesMutex);
            if (NoxBaseFacility* own = m_myDeviceList.find(deviceId)) {
                own->setNetworkState(networkState);
                own->setMobileDataPolicy(policy);
            }
        }
        NoxBaseFacility* connected = nullptr;
        {
            QMutexLocker locker(&m_connectedMutex);
            connected = m_connectedList.find(deviceId);
            if (connected) {
                connected->setNetworkState(networkState);
                connected->setMobileDataPolicy(policy);
            }
        }
        // Only a connected phone with networkState 0 needs a decision. Policy 0 asks the user and
        // policy 1 disconnects; other values do nothing.
        if (!connected || networkState != 0)
            return;
        if (policy == 0) {
            emit deviceContinueQuery(connected);
        } else if (policy == 1) {
            // This DISCONNECT has no pending record, so its answer finds nothing in
            // m_pendingDisconnects and is dropped.
            sendRelayConnect(QStringLiteral("DISCONNECT"), QString(), num(data, "noxuid"), deviceId,
                             num(data, "deviceType"));
            if (NoxBaseFacility* record = takeConnected(deviceId)) {
                stopPhotoBackups(deviceId);
                emit devicePolicyDetached(record, QString::fromUtf8(kMobileDataRefusal));
            }
        }
    } else if (cmd == QLatin1String("networkChange")) {
        // probeAt rejects anything but an IPv4 literal and a usable port before anything is
        // stored.
        probeAt(deviceId, str(data, "ip"), num(data, "port"));
    } else {
        reportUnhandledPush(data);
    }
}

// ---- LAN messages ----------------------------------------------------------------------

void NoxRemoteConnectManager::onRecvMsgDetach(NoxDiskMessage* info)
{
    NoxBaseFacility* record = nullptr;
    {
        QMutexLocker locker(&m_connectedMutex);
        for (int i = 0; i < m_connectedList.count(); ++i) {
            // A Detach is matched by the datagram's source address: the first connected record
            // with that ip is removed.
            if (m_connectedList.at(i)->ip() == info->ip()) {
                record = m_connectedList.takeAt(i);
                break;
            }
        }
    }
    // The message is owned here and deleted whether or not it matched.
    delete info;
    if (record) {
        stopPhotoBackups(record->deviceId());
        emit deviceDetached(record);
    }
}

void NoxRemoteConnectManager::onRecvMsgReconn(NoxDiskMessage* info)
{
    // Every Reconn is answered with a ReconnRsp to its source.
    m_comm->sendDeviceMsg(LanMessage::ReconnRsp, info->ip());
    delete info;
}

// ---- Ending connections ----------------------------------------------------------------

NoxBaseFacility* NoxRemoteConnectManager::takeConnected(const QString& deviceId)
{
    QMutexLocker locker(&m_connectedMutex);
    const int index = m_connectedList.indexOf(deviceId);
    // Ownership of the returned record passes to the caller; null means the device is not
    // connected.
    return index < 0 ? nullptr : m_connectedList.takeAt(index);
}

namespace {

NoxRemoteConnectManager::PhotoBackupStopper& photoBackupStopper()
{
    // A single stopper held in a function-local static; it stays empty until setPhotoBackupStopper
    // is called.
    static NoxRemoteConnectManager::PhotoBackupStopper stopper;
    return stopper;
}

} // namespace

void NoxRemoteConnectManager::setPhotoBackupStopper(PhotoBackupStopper stopper)
{
    photoBackupStopper() = std::move(stopper);
}

void NoxRemoteConnectManager::stopPhotoBackups(const QString& deviceId)
{
    // If no stopper has been set, this does nothing.
    if (photoBackupStopper())
        photoBackupStopper()(deviceId);
}

void NoxRemoteConnectManager::disconnectDevice(const QString& deviceId)
{
    NoxBaseFacility* record = takeConnected(deviceId);
    if (!record)
        return;
    stopPhotoBackups(deviceId);
    // A local phone is told directly and ejected at once; a remote one stays pending until the
    // relay answers.
    if (record->isLocal()) {
        sendDisconnDisk(*record);
        emit deviceEjected(record);
        return;
    }
    // Ejected once the relay has passed the DISCONNECT on (onDisconnectAnswer).
    m_pendingDisconnects.insert(sendRelayConnect(QStringLiteral("DISCONNECT"), QString(), record->usrId(),
                                                 record->deviceId(), record->deviceType()),
                                record);
}

void NoxRemoteConnectManager::disconnectAll()
{
    // The ids are copied first because disconnectDevice takes the same lock for each device.
    QStringList ids;
    {
        QMutexLocker locker(&m_connectedMutex);
        for (int i = 0; i < m_connectedList.count(); ++i)
            ids << m_connectedList.at(i)->deviceId();
    }
    for (const QString& deviceId : ids)
        disconnectDevice(deviceId);
}
