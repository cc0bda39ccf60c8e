/*
 * Reports this PC's address to the account server every minute and turns a successful answer into
 * a list of the user's phones. The timer calls reportNetworkInfo, which posts reportBody to
 * reportUrl tagged kReportKind. handleFinished accepts only that kind with result 0. When
 * something is connected to receiveMyUDiskList, it hands over a new list from
 * facilitiesFromAnswer, which drops entries of other device types or without an id.
 */
#include "NoxDiskManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QMetaMethod>
#include <QNetworkReply>
#include <QTimer>

#include "NoxBaseFacility.h"
#include "NoxBaseFacilityList.h"
#include "NoxLocalDevice.h"
#include "NoxRequestRecord.h"
#include "NoxServerConfig.h"
#include "NoxUser.h"
#include "NoxUtils.h"

namespace {

// Device types the server lists as the user's own phones: Android phone, iPhone, iPad.
bool isUserDeviceType(int deviceType)
{
    return deviceType == 2 || deviceType == 3 || deviceType == 4;
}

// The server's "status" 1, 2 and 3 all mean the phone is on line.
int stateOfStatus(int status)
{
    return status >= 1 && status <= 3 ? NoxBaseFacility::StateOnline : NoxBaseFacility::StateOffline;
}

// "port" comes as decimal text; anything that is not a port reads as 0.
int portOf(const QJsonValue& value)
{
    // Example: "8080" or 8080 gives 8080; "70000", "0" or "abc" give 0.
    const int port = value.isDouble() ? value.toInt() : value.toString().toInt();
    return port > 0 && port <= 65535 ? port : 0;
}

} // namespace

NoxDiskManager::NoxDiskManager()
{
    m_timer = new QTimer(this);
    connect(m_timer, &QTimer::timeout, this, &NoxDiskManager::onCheckDeviceTimer);
    // No report is sent at construction; the first one goes out after the first minute.
    m_timer->start(kReportIntervalMs);
}

QString NoxDiskManager::reportUrl()
{
    return NoxServerConfig::accountUrl() + QStringLiteral("/zavorir/report");
}

QJsonObject NoxDiskManager::reportBody()
{
    const NoxLocalDevice* pc = NoxLocalDevice::instance();
    return QJsonObject{
        {QStringLiteral("cmd"), QStringLiteral("REPORT_NETWORK_INFO")},
        {QStringLiteral("status"), 1},
        {QStringLiteral("ip"), NoxUtils::localIp()},
        {QStringLiteral("device"), pc->deviceName()},
        {QStringLiteral("deviceType"), pc->deviceType()},
        {QStringLiteral("deviceName"), pc->deviceName()},
        {QStringLiteral("version"), 1},
        // The client does not read the Wi-Fi names; the server gets fixed texts.
        {QStringLiteral("ssid"), QStringLiteral("PC/MAC SSID")},
        {QStringLiteral("bssid"), QStringLiteral("PC/MAC BSSID")},
    };
}

void NoxDiskManager::onCheckDeviceTimer()
{
    reportNetworkInfo();
}

void NoxDiskManager::reportNetworkInfo()
{
    NoxUser* user = NoxUser::instance();
    // The login is started but not awaited, so this report may go out before it completes.
    if (!user->isLogin())
        user->loginInBackground();
    postJson(reportBody(), reportUrl(), kReportKind);
}

NoxBaseFacilityList* NoxDiskManager::facilitiesFromAnswer(const QJsonObject& answer)
{
    const NoxUser* user = NoxUser::instance();
    auto* list = new NoxBaseFacilityList;
    const QJsonArray devices = answer.value(QStringLiteral("devices")).toArray();
    for (const QJsonValue& value : devices) {
        const QJsonObject device = value.toObject();
        // A missing deviceType reads as -1 and the entry is skipped. A missing status likewise
        // reads as -1 and maps to offline.
        const int deviceType = device.value(QStringLiteral("deviceType")).toInt(-1);
        const QString deviceId = device.value(QStringLiteral("device")).toString();
        // Without an id a record could never be found again.
        if (!isUserDeviceType(deviceType) || deviceId.isEmpty())
            continue;
        const QString ip = device.value(QStringLiteral("ip")).toString();
        const int port = portOf(device.value(QStringLiteral("port")));
        // Every phone is recorded under the signed-in user's id, and below under the user's nick,
        // not under values from the answer.
        auto* facility =
            new NoxBaseFacility(user->id(), stateOfStatus(device.value(QStringLiteral("status")).toInt(-1)), deviceType,
                                deviceId, device.value(QStringLiteral("deviceName")).toString(), ip);
        facility->setPort(port);
        facility->setUrl(NoxBaseFacility::lanUrl(ip, port));
        facility->setOwnerName(user->nick());
        // Absent fields fall back to the facility's defaults rather than to 0.
        facility->setNetworkState(
            device.value(QStringLiteral("networkState")).toInt(NoxBaseFacility::kDefaultNetworkState));
        facility->setMobileDataPolicy(
            device.value(QStringLiteral("mobileDataPolicy")).toInt(NoxBaseFacility::kDefaultMobileDataPolicy));
        list->append(facility);
    }
    return list;
}

void NoxDiskManager::handleFinished(QNetworkReply* reply)
{
    NoxRequestRecord* record = recordOf(reply);
    if (!record || record->type <= 0) {
        reply->deleteLater();
        return;
    }
    // The kind is saved before removeRequest deletes the record. deleteLater is deferred, so the
    // body can still be read on the next line.
    const int kind = record->type;
    removeRequest(reply);
    reply->deleteLater();
    const QJsonObject answer = QJsonDocument::fromJson(readReplyBody(reply)).object();
    // An unparseable body gives an empty object and is ignored, as is any result other than 0.
    if (kind != kReportKind || answer.isEmpty() || answer.value(QStringLiteral("result")).toInt(-1) != 0)
        return;
    // The receiver owns the list; with nobody listening it would be lost.
    static const QMetaMethod signal = QMetaMethod::fromSignal(&NoxDiskManager::receiveMyUDiskList);
    if (!isSignalConnected(signal))
        return;
    emit receiveMyUDiskList(facilitiesFromAnswer(answer));
}
