/*
 * Relays a signed-in PC's file operations, file uploads and photo-backup exchanges to one of the
 * same user's registered phones, and answers where such a phone is. Each forwarding handler first
 * checks the session and its own parameters, then asks routedPhone for the hop. routedPhone reads
 * the routing headers, allows only the session user's phones, looks the phone up in SimCloudState,
 * and refuses unless the phone's registered ip is an address of this machine. The handler then
 * sets the phone path and passes the exchange to SimCloudRelayStream: forwardAnswer for bodies
 * held whole, forwardUpload for streamed uploads. askNetwork only reads the registration and
 * forwards nothing.
 */
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <httplib.h>

#include "SimCloudRelayStream.h"
#include "SimCloudRoutes.h"
#include "SimCloudState.h"
#include "SimCloudSwitches.h"
#include "SimHttpService.h"
#include "SimJournal.h"
#include "SimJson.h"

namespace {

// Codes of the relay's own answers ("code", as the phone's are).
constexpr int kCodeOk = 0;
// The 400 answers are also given as the HTTP status. The 403, 404 and 503 answers are passed to
// replyCode without one.
constexpr int kCodeBadRequest = 400;
constexpr int kCodeOtherUser = 403;
constexpr int kCodeNoSuchDevice = 404;
constexpr int kCodeDeviceUnreachable = 503;

// A relayed JSON request body larger than this is not one a phone takes.
constexpr size_t kMaxJsonBody = 1024 * 1024;

const QString kCode = QStringLiteral("code");

using SimCloudRoutes::replyCode;
using SimCloudRoutes::signedInUser;
using SimCloudRoutes::signedInWithBody;

// The registered phone of that owner and device id (without regard to case), and of that
// device type when one is given.
std::optional<QJsonObject> findPhone(const SimCloudState& state, int uid, const QString& deviceId,
                                     std::optional<int> deviceType)
{
    // Returns the first match. A phone without "deviceType" reads as type 0, so it matches only
    // when 0 is asked for or no type is given.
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

// Missing header or a value that is not an int after trimming gives nullopt: " 7 " gives 7, "7a"
// gives nothing.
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
    // Only numeric addresses parse. A host name such as "localhost", or an empty ip, is not local.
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
    // If the interface list cannot be read, the address counts as not local and the request is
    // refused.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    // Entries without an address are skipped, and the loop stops at the first exact match. IPv6
    // addresses are compared as raw bytes, scope not considered.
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

// backupPhoto strips this prefix by its length to get the operation name, so the route registered
// for it must be a prefix route.
const char* const kBackupPrefix = "/noxdisk/noxdisk/backup/photo/";

// The phone the routing headers name, if it is one of the session user's and reachable from
// here; otherwise the answer that refuses the request is given.
std::optional<SimCloudRelayStream::Hop> routedPhone(const SimCloudState& state, const httplib::Request& request,
                                                    httplib::Response& response, int uid)
{
    // Checks run in order: headers, then ownership, then lookup, then locality. Example: toUid 5
    // from a session of user 7 is answered 403 before any phone is looked up.
    const std::optional<int> toUid = headerInt(request, "toUid");
    const std::optional<int> toDeviceType = headerInt(request, "toDeviceType");
    const QString toDeviceId = QString::fromStdString(request.get_header_value("toDeviceId"));
    if (!toUid || !toDeviceType || toDeviceId.isEmpty()) {
        replyCode(response, kCodeBadRequest,
                  QStringLiteral("the headers \"toUid\", \"toDeviceId\" and \"toDeviceType\" are required"), 400);
        return std::nullopt;
    }
    // A session reaches its own user's phones only.
    if (*toUid != uid) {
        replyCode(response, kCodeOtherUser, QStringLiteral("not a device of the signed-in user"));
        return std::nullopt;
    }
    const std::optional<QJsonObject> phone = findPhone(state, *toUid, toDeviceId, toDeviceType);
    if (!phone) {
        replyCode(response, kCodeNoSuchDevice, QStringLiteral("no such device"));
        return std::nullopt;
    }
    SimCloudRelayStream::Hop hop;
    // ip and port are taken as registered. A missing ip reads as empty and fails the locality
    // check, answered 503.
    hop.ip = phone->value(QStringLiteral("ip")).toString();
    hop.port = phone->value(QStringLiteral("port")).toInt();
    hop.toUid = *toUid;
    hop.toDeviceId = toDeviceId;
    if (!isLocalAddress(hop.ip)) {
        replyCode(response, kCodeDeviceUnreachable, QStringLiteral("the device is not reachable from here"));
        return std::nullopt;
    }
    return hop;
}

// The phone learns who sends, as on the LAN (never the PC's cookie).
httplib::Headers senderHeaders(const httplib::Request& request)
{
    // Only these three headers are passed, each just when present, so the PC's cookie and other
    // headers stay behind.
    httplib::Headers headers;
    for (const char* name : {"noxuid", "deviceId", "deviceType"}) {
        if (request.has_header(name))
            headers.emplace(name, request.get_header_value(name));
    }
    return headers;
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
    std::optional<SimCloudRelayStream::Hop> hop = routedPhone(state, request, response, *uid);
    if (!hop)
        return;
    // The phone gets the request's raw body string, not the parsed object.
    hop->phonePath = "/file/v2/" + cmd.toStdString();
    hop->what = cmd;
    SimCloudRelayStream::forwardAnswer(journal, *hop, request.body, senderHeaders(request), response);
}

// /noxdisk/noxdisk/file: an upload for the phone the routing headers name, streamed to the
// phone's /file/v2/uploadFile with its metadata headers.
void uploadFile(SimCloudState& state, SimJournal& journal, const httplib::Request& request,
                httplib::Response& response, const httplib::ContentReader& reader)
{
    const std::optional<int> uid = signedInUser(state, request, response);
    if (!uid)
        return;
    // The cmd header must be exactly "uploadFile". An upload without Content-Length, such as a
    // chunked one, is refused.
    if (request.get_header_value("cmd") != "uploadFile" || !request.has_header("Content-Length")) {
        replyCode(response, kCodeBadRequest,
                  QStringLiteral("the header \"cmd\": \"uploadFile\" and a Content-Length are required"), 400);
        return;
    }
    std::optional<SimCloudRelayStream::Hop> hop = routedPhone(state, request, response, *uid);
    if (!hop)
        return;
    hop->phonePath = "/file/v2/uploadFile";
    hop->what = QStringLiteral("uploadFile");
    httplib::Headers headers = senderHeaders(request);
    // Only these metadata headers are passed, each just when present. Any other header of the PC's
    // request is dropped.
    for (const char* name : {"cmd", "name", "category", "path", "size", "offset", "checksum", "valid", "csVersion",
                             "uploadFid"}) {
        if (request.has_header(name))
            headers.emplace(name, request.get_header_value(name));
    }
    SimCloudRelayStream::forwardUpload(journal, *hop, request, reader, headers, response);
}

// /noxdisk/noxdisk/backup/photo/<name>: the photo-backup exchanges, passed to the phone's
// /backup/photo/<name>. The two downloads share "download"; their "cmd" tells them apart.
void backupPhoto(SimCloudState& state, SimJournal& journal, const httplib::Request& request,
                 httplib::Response& response, const httplib::ContentReader& reader)
{
    const std::optional<int> uid = signedInUser(state, request, response);
    if (!uid)
        return;
    // The remainder after the prefix may be empty or hold more segments, e.g.
    // "download/thumbnail". Such names find no route and are answered 400.
    const std::string name = request.path.substr(std::string(kBackupPrefix).size());
    // Only "upload" is streamed. Every other name has its body read in full below, before the
    // route is chosen.
    if (name == "upload") {
        if (request.get_header_value("cmd") != "uploadBackupPhoto" || !request.has_header("Content-Length")) {
            replyCode(response, kCodeBadRequest,
                      QStringLiteral("the header \"cmd\": \"uploadBackupPhoto\" and a Content-Length are required"),
                      400);
            return;
        }
        std::optional<SimCloudRelayStream::Hop> hop = routedPhone(state, request, response, *uid);
        if (!hop)
            return;
        hop->phonePath = "/backup/photo/upload";
        hop->what = QStringLiteral("uploadBackupPhoto");
        httplib::Headers headers = senderHeaders(request);
        for (const char* header : {"cmd", "fromDeviceId", "fromDeviceType", "fileId", "size", "offset", "checksum",
                                   "csVersion"}) {
            if (request.has_header(header))
                headers.emplace(header, request.get_header_value(header));
        }
        SimCloudRelayStream::forwardUpload(journal, *hop, request, reader, headers, response);
        return;
    }
    std::string body;
    // The callback stops the read once the total would pass 1 MiB, leaving read false. Example:
    // chunks of 800 KiB then 300 KiB end at the second, answered "body too large".
    const bool read = reader([&body](const char* data, size_t length) {
        if (body.size() + length > kMaxJsonBody)
            return false;
        body.append(data, length);
        return true;
    });
    QJsonObject object;
    QString error;
    if (!read || !SimJson::parseObject(QByteArray::fromStdString(body), &object, &error)) {
        replyCode(response, kCodeBadRequest, read ? error : QStringLiteral("body too large"), 400);
        return;
    }
    // Path name, then the body's "cmd", give the phone path. Example: "download" with cmd
    // "downloadBackupPhotoThumbnail" goes to /backup/photo/download/thumbnail, while "askPhoto"
    // with cmd "transfer" is answered 400.
    static const std::map<std::string, std::map<QString, std::string>> routes{
        {"getAllPhotos", {{QStringLiteral("getAllPhotos"), "/backup/photo/getAllPhotos"}}},
        {"askPhoto", {{QStringLiteral("askPhoto"), "/backup/photo/askPhoto"}}},
        {"skipPhoto", {{QStringLiteral("skipPhoto"), "/backup/photo/skipPhoto"}}},
        {"transfer", {{QStringLiteral("transfer"), "/backup/photo/transfer"}}},
        {"transferEnd", {{QStringLiteral("transferEnd"), "/backup/photo/transferEnd"}}},
        {"download",
         {{QStringLiteral("downloadBackupPhoto"), "/backup/photo/download"},
          {QStringLiteral("downloadBackupPhotoThumbnail"), "/backup/photo/download/thumbnail"}}},
    };
    const auto route = routes.find(name);
    const QString cmd = object.value(QStringLiteral("cmd")).toString();
    // When the name is unknown, target is a default iterator, never compared because the route
    // test below comes first.
    const auto target = route == routes.end() ? std::map<QString, std::string>::const_iterator()
                                              : route->second.find(cmd);
    if (route == routes.end() || target == route->second.end()) {
        replyCode(response, kCodeBadRequest, QStringLiteral("no such photo operation"), 400);
        return;
    }
    // The operation is checked before the routing headers, so an unknown operation is answered 400
    // without a lookup.
    std::optional<SimCloudRelayStream::Hop> hop = routedPhone(state, request, response, *uid);
    if (!hop)
        return;
    hop->phonePath = target->second;
    hop->what = cmd;
    // The phone gets the body as read, not the parsed object serialized again.
    SimCloudRelayStream::forwardAnswer(journal, *hop, body, senderHeaders(request), response);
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
    // "toDeviceType" may be left out. When present it must be an int, so a string type is answered
    // 400 rather than ignored.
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
    // "networkState" is 1 when the phone registered none. Unlike the forwarding routes, this
    // answer gives the registered ip and port without checking they are local.
    SimHttp::replyJson(
        response, QJsonObject{{kCode, kCodeOk},
                              {QStringLiteral("ip"), phone->value(QStringLiteral("ip")).toString()},
                              {QStringLiteral("port"), phone->value(QStringLiteral("port")).toInt()},
                              {QStringLiteral("networkState"), phone->value(QStringLiteral("networkState")).toInt(1)}});
}

} // namespace

namespace SimCloudRoutes {

// operation and network/ask are ordinary routes that get the body already read. The file and
// photo-backup routes are streaming, and their handlers read the body through the ContentReader
// themselves. Each route is wrapped by switches under its own path or prefix.
void addRelayRoutes(SimHttpService& http, SimCloudState& state, SimCloudSwitches& switches, SimJournal& journal)
{
    http.addRoute("POST", "/noxdisk/noxdisk/operation",
                  switches.wrap("/noxdisk/noxdisk/operation",
                                [&state, &journal](const httplib::Request& request, httplib::Response& response) {
                                    operation(state, journal, request, response);
                                }));
    http.addStreamingRoute("/noxdisk/noxdisk/file",
                           switches.wrapStream("/noxdisk/noxdisk/file",
                                               [&state, &journal](const httplib::Request& request,
                                                                  httplib::Response& response,
                                                                  const httplib::ContentReader& reader) {
                                                   uploadFile(state, journal, request, response, reader);
                                               }),
                           true);
    http.addStreamingPrefixRoute(kBackupPrefix,
                                 switches.wrapStream(kBackupPrefix,
                                                     [&state, &journal](const httplib::Request& request,
                                                                        httplib::Response& response,
                                                                        const httplib::ContentReader& reader) {
                                                         backupPhoto(state, journal, request, response, reader);
                                                     }),
                                 true);
    http.addRoute(
        "POST", "/zavorir/network/ask",
        switches.wrap("/zavorir/network/ask", [&state](const httplib::Request& request, httplib::Response& response) {
            askNetwork(state, request, response);
        }));
}

} // namespace SimCloudRoutes
