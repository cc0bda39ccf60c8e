#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <httplib.h>

#include "SimCloudRoutes.h"
#include "SimCloudState.h"
#include "SimCloudSwitches.h"
#include "SimHttpService.h"
#include "SimJournal.h"
#include "SimJson.h"

namespace {

// Codes of the relay's own answers ("code", as the phone's are).
constexpr int kCodeOk = 0;
constexpr int kCodeBadRequest = 400;
constexpr int kCodeOtherUser = 403;
constexpr int kCodeNoSuchDevice = 404;
constexpr int kCodeDeviceUnreachable = 503;

constexpr int kPhoneConnectTimeoutSec = 3;
// Longer than the client waits: a slow phone's silence reaches the PC as its own time-out.
constexpr int kPhoneReadTimeoutSec = 30;

const QString kCode = QStringLiteral("code");

using SimCloudRoutes::replyCode;
using SimCloudRoutes::signedInUser;
using SimCloudRoutes::signedInWithBody;

// The registered phone of that owner and device id (without regard to case), and of that
// device type when one is given.
std::optional<QJsonObject> findPhone(const SimCloudState& state, int uid, const QString& deviceId,
                                     std::optional<int> deviceType)
{
    for (const QJsonValue& value : state.phonesOf(uid)) {
        const QJsonObject phone = value.toObject();
        if (phone.value(QStringLiteral("deviceId")).toString().compare(deviceId, Qt::CaseInsensitive) != 0)
            continue;
        if (deviceType && phone.value(QStringLiteral("deviceType")).toInt() != *deviceType)
            continue;
        return phone;
    }
    return std::nullopt;
}

std::optional<int> headerInt(const httplib::Request& request, const char* name)
{
    if (!request.has_header(name))
        return std::nullopt;
    bool ok = false;
    const int value = QString::fromStdString(request.get_header_value(name)).trimmed().toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// Whether the address belongs to this machine. The relay forwards only there: whatever a
// phone registered, nothing leaves the machine.
bool isLocalAddress(const QString& ip)
{
    const QByteArray text = ip.toLatin1();
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, text.constData(), &v4) == 1;
    const bool isV6 = !isV4 && inet_pton(AF_INET6, text.constData(), &v6) == 1;
    if (!isV4 && !isV6)
        return false;
    if (isV4 && (ntohl(v4.s_addr) >> 24) == 127)
        return true;
    if (isV6 && IN6_IS_ADDR_LOOPBACK(&v6))
        return true;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (ifaddrs* entry = list; entry && !found; entry = entry->ifa_next) {
        if (!entry->ifa_addr)
            continue;
        if (isV4 && entry->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            found = address->sin_addr.s_addr == v4.s_addr;
        } else if (isV6 && entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            found = std::memcmp(&address->sin6_addr, &v6, sizeof v6) == 0;
        }
    }
    freeifaddrs(list);
    return found;
}

// /noxdisk/noxdisk/operation: a file operation for the phone named by the routing headers,
// passed to the phone's file service at /file/v2/<cmd> with the same body; the phone's
// answer goes back as it came.
void operation(SimCloudState& state, SimJournal& journal, const httplib::Request& request, httplib::Response& response)
{
    QJsonObject body;
    const std::optional<int> uid = signedInWithBody(state, request, response, &body);
    if (!uid)
        return;
    // A command is one word: it must not reach another of the phone's paths.
    static const QRegularExpression word(QStringLiteral("^[A-Za-z][A-Za-z0-9]*$"));
    const QString cmd = SimJson::stringValue(body.value(QStringLiteral("cmd"))).value_or(QString());
    if (!word.match(cmd).hasMatch()) {
        replyCode(response, kCodeBadRequest, QStringLiteral("\"cmd\" must name an operation"), 400);
        return;
    }
    const std::optional<int> toUid = headerInt(request, "toUid");
    const std::optional<int> toDeviceType = headerInt(request, "toDeviceType");
    const QString toDeviceId = QString::fromStdString(request.get_header_value("toDeviceId"));
    if (!toUid || !toDeviceType || toDeviceId.isEmpty()) {
        replyCode(response, kCodeBadRequest,
                  QStringLiteral("the headers \"toUid\", \"toDeviceId\" and \"toDeviceType\" are required"), 400);
        return;
    }
    if (!SimCloudRoutes::hasPcHeaders(request, response, *uid))
        return;
    // A session reaches its own user's phones only.
    if (*toUid != *uid) {
        replyCode(response, kCodeOtherUser, QStringLiteral("not a device of the signed-in user"));
        return;
    }
    const std::optional<QJsonObject> phone = findPhone(state, *toUid, toDeviceId, toDeviceType);
    if (!phone) {
        replyCode(response, kCodeNoSuchDevice, QStringLiteral("no such device"));
        return;
    }
    const QString ip = phone->value(QStringLiteral("ip")).toString();
    const int port = phone->value(QStringLiteral("port")).toInt();
    if (!isLocalAddress(ip)) {
        replyCode(response, kCodeDeviceUnreachable, QStringLiteral("the device is not reachable from here"));
        return;
    }
    httplib::Client client(ip.toStdString(), port);
    client.set_connection_timeout(kPhoneConnectTimeoutSec);
    client.set_read_timeout(kPhoneReadTimeoutSec);
    // The phone learns who sends, as on the LAN.
    httplib::Headers headers;
    for (const char* name : {"noxuid", "deviceId", "deviceType"}) {
        if (request.has_header(name))
            headers.emplace(name, request.get_header_value(name));
    }
    const std::string path = "/file/v2/" + cmd.toStdString();
    const httplib::Result result = client.Post(path.c_str(), headers, request.body, "application/json");
    journal.append(QJsonObject{{QStringLiteral("transport"), QStringLiteral("event")},
                               {QStringLiteral("event"), QStringLiteral("relayed")},
                               {QStringLiteral("cmd"), cmd},
                               {QStringLiteral("toUid"), *toUid},
                               {QStringLiteral("toDeviceId"), toDeviceId},
                               {QStringLiteral("status"), result ? result->status : 0}});
    if (!result) {
        replyCode(response, kCodeDeviceUnreachable,
                  QStringLiteral("the device did not answer: %1")
                      .arg(QString::fromStdString(httplib::to_string(result.error()))));
        return;
    }
    // Hop-by-hop headers and the framing are the relay's own.
    static const QSet<QString> ownHeaders{QStringLiteral("content-length"), QStringLiteral("content-type"),
                                          QStringLiteral("transfer-encoding"), QStringLiteral("connection"),
                                          QStringLiteral("keep-alive")};
    for (const auto& [name, value] : result->headers) {
        if (!ownHeaders.contains(QString::fromStdString(name).toLower()))
            response.set_header(name.c_str(), value);
    }
    response.status = result->status;
    const std::string contentType = result->get_header_value("Content-Type");
    response.set_content(result->body, contentType.empty() ? "application/octet-stream" : contentType.c_str());
}

// /zavorir/network/ask: where one of the signed-in user's phones is now.
void askNetwork(SimCloudState& state, const httplib::Request& request, httplib::Response& response)
{
    QJsonObject body;
    const std::optional<int> uid = signedInWithBody(state, request, response, &body);
    if (!uid)
        return;
    const std::optional<int> toUid = SimJson::intValue(body.value(QStringLiteral("toUid")));
    const std::optional<QString> toDeviceId = SimJson::stringValue(body.value(QStringLiteral("toDeviceId")));
    const QJsonValue typeValue = body.value(QStringLiteral("toDeviceType"));
    const std::optional<int> toDeviceType = SimJson::intValue(typeValue);
    if (body.value(QStringLiteral("cmd")).toString() != QLatin1String("askNetwork") || !toUid || !toDeviceId ||
        toDeviceId->isEmpty() || (!typeValue.isUndefined() && !toDeviceType)) {
        replyCode(response, kCodeBadRequest,
                  QStringLiteral("expected \"cmd\": \"askNetwork\" with \"toUid\" (int), \"toDeviceId\" (string) "
                                 "and \"toDeviceType\" (int)"),
                  400);
        return;
    }
    if (*toUid != *uid) {
        replyCode(response, kCodeOtherUser, QStringLiteral("not a device of the signed-in user"));
        return;
    }
    const std::optional<QJsonObject> phone = findPhone(state, *toUid, *toDeviceId, toDeviceType);
    if (!phone) {
        replyCode(response, kCodeNoSuchDevice, QStringLiteral("no such device"));
        return;
    }
    SimHttp::replyJson(
        response, QJsonObject{{kCode, kCodeOk},
                              {QStringLiteral("ip"), phone->value(QStringLiteral("ip")).toString()},
                              {QStringLiteral("port"), phone->value(QStringLiteral("port")).toInt()},
                              {QStringLiteral("networkState"), phone->value(QStringLiteral("networkState")).toInt(1)}});
}

} // namespace

namespace SimCloudRoutes {

void addRelayRoutes(SimHttpService& http, SimCloudState& state, SimCloudSwitches& switches, SimJournal& journal)
{
    http.addRoute("POST", "/noxdisk/noxdisk/operation",
                  switches.wrap("/noxdisk/noxdisk/operation",
                                [&state, &journal](const httplib::Request& request, httplib::Response& response) {
                                    operation(state, journal, request, response);
                                }));
    http.addRoute(
        "POST", "/zavorir/network/ask",
        switches.wrap("/zavorir/network/ask", [&state](const httplib::Request& request, httplib::Response& response) {
            askNetwork(state, request, response);
        }));
}

} // namespace SimCloudRoutes
