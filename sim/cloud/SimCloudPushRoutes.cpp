/*
 * Serves the PC side of the push relay over HTTP, all of it sharing one SimCloudPushQueue. connect
 * checks a signed-in PC's connection message and finds the phone it names in SimCloudState. It
 * then posts the message to that phone peer's loopback relay link and passes the phone's "code"
 * back to the PC. When the phone answers an "OPEN" successfully with a push object, that push is
 * queued for the PC, after the relay's configured delay. pcPush is the PC's fetch, answered with
 * whatever the queue hands out once any hold ends. addPhonePushRoute lets the phone peer queue a
 * push straight away.
 */
#include <optional>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <httplib.h>

#include "SimCloudPushQueue.h"
#include "SimCloudRoutes.h"
#include "SimCloudState.h"
#include "SimCloudSwitches.h"
#include "SimHttpService.h"
#include "SimJson.h"

namespace {

// Codes of the relay's own answers ("code", as the phone's are).
constexpr int kCodeOk = 0;
// The 400 answers in this file, and the 403 answers of pcPush and hasPcHeaders, are also given as
// the HTTP status. The 403, 404 and 503 answers of connect are passed to replyCode without one.
constexpr int kCodeBadRequest = 400;
constexpr int kCodeOtherUser = 403;
constexpr int kCodeNoSuchDevice = 404;
constexpr int kCodeDeviceOffline = 503;

// The phone peer's relay link: loopback only, whatever address the phone claims.
const char* const kLinkHost = "127.0.0.1";
// The phone peer's endpoint for forwarded connection messages. forwardToPhone takes its answer
// only when the status is 200 and the body is a JSON object.
const char* const kRelayedPath = "/__sim/relayed";
// A link nobody listens on fails the connect request within 3 s. A phone that takes the connection
// but does not answer fails it after the read timeout. Both end as kCodeDeviceOffline.
constexpr int kLinkConnectTimeoutSec = 3;
// Below the client's 15 s, so the PC hears of a stuck phone before it gives up itself.
constexpr int kLinkReadTimeoutSec = 10;

// Key used both to read the phone's answer code and to build this file's own JSON replies.
const QString kCode = QStringLiteral("code");

using SimCloudRoutes::replyCode;
using SimCloudRoutes::signedInUser;
using SimCloudRoutes::signedInWithBody;

// Returns the first of uid's registered phones whose "deviceId" equals deviceId, ignoring case. It
// is empty when uid has no phones or none matches. The device type is not compared here: connect
// checks it separately.
std::optional<QJsonObject> findPhone(const SimCloudState& state, int uid, const QString& deviceId)
{
    for (const QJsonValue& value : state.phonesOf(uid)) {
        const QJsonObject phone = value.toObject();
        if (phone.value(QStringLiteral("deviceId")).toString().compare(deviceId, Qt::CaseInsensitive) == 0)
            return phone;
    }
    return std::nullopt;
}

// Hands a connection message to the phone peer and returns its answer object.
bool forwardToPhone(const QJsonObject& phone, const QJsonObject& message, QJsonObject* answer, QString* error)
{
    // "linkPort" must be an int from 1 to 65535. A missing, non-integer, zero or negative value
    // fails at once, and no connection is tried.
    const std::optional<int> linkPort = SimJson::intValue(phone.value(QStringLiteral("linkPort")));
    if (!linkPort || *linkPort <= 0 || *linkPort > 65535) {
        *error = QStringLiteral("the device has no relay link");
        return false;
    }
    httplib::Client client(kLinkHost, *linkPort);
    client.set_connection_timeout(kLinkConnectTimeoutSec);
    client.set_read_timeout(kLinkReadTimeoutSec);
    // The message goes as compact JSON. A falsy result means the transport failed (refused, timed
    // out), and the httplib error text becomes the error.
    const httplib::Result result = client.Post(kRelayedPath, SimJson::compactStd(message), "application/json");
    if (!result) {
        *error = QStringLiteral("the device did not answer: %1")
                     .arg(QString::fromStdString(httplib::to_string(result.error())));
        return false;
    }
    QString parseError;
    // A non-200 status or a body that is not a JSON object both fail. The error quotes the status
    // and at most the first 200 characters of the body.
    if (result->status != 200 || !SimJson::parseObject(QByteArray::fromStdString(result->body), answer, &parseError)) {
        *error = QStringLiteral("the device answered status %1: %2")
                     .arg(result->status)
                     .arg(QString::fromStdString(result->body).left(200));
        return false;
    }
    return true;
}

// /noxdisk/msg/connect: the PC's connection messages, each delivered to the phone it names.
// The phone's answer to "OPEN" carries the push the PC then fetches.
void connect(SimCloudState& state, SimCloudPushQueue& pushes, const httplib::Request& request,
             httplib::Response& response)
{
    // needPushId holds the commands that answer a push, so they must name it by "pushId". OPEN and
    // DISCONNECT may come without one.
    static const QSet<QString> commands{QStringLiteral("OPEN"), QStringLiteral("ACCEPT"),
                                        QStringLiteral("REJECT_TOKEN"), QStringLiteral("DISCONNECT"),
                                        QStringLiteral("DISCONNECTED")};
    static const QSet<QString> needPushId{QStringLiteral("ACCEPT"), QStringLiteral("REJECT_TOKEN"),
                                          QStringLiteral("DISCONNECTED")};
    QJsonObject body;
    // signedInWithBody has already written its refusal into response when it returns empty, so the
    // handler only returns.
    const std::optional<int> uid = signedInWithBody(state, request, response, &body);
    if (!uid)
        return;
    // A missing or non-string "cmd" becomes an empty string, which is not in commands and so is
    // answered 400.
    const QString cmd = SimJson::stringValue(body.value(QStringLiteral("cmd"))).value_or(QString());
    if (!commands.contains(cmd)) {
        replyCode(response, kCodeBadRequest, QStringLiteral("unknown \"cmd\""), 400);
        return;
    }
    const std::optional<int> toUid = SimJson::intValue(body.value(QStringLiteral("toUid")));
    const std::optional<QString> toDeviceId = SimJson::stringValue(body.value(QStringLiteral("toDeviceId")));
    const std::optional<QString> pushId = SimJson::stringValue(body.value(QStringLiteral("pushId")));
    const std::optional<int> toDeviceType = SimJson::intValue(body.value(QStringLiteral("toDeviceType")));
    // "pushId" is required only for answers. It is not read again here: it reaches the phone
    // because message starts as a copy of body.
    if (!toUid || !toDeviceId || toDeviceId->isEmpty() || !toDeviceType || (needPushId.contains(cmd) && !pushId)) {
        replyCode(response, kCodeBadRequest,
                  QStringLiteral("needs \"toUid\" (int), \"toDeviceId\" (string), \"toDeviceType\" (int) and for an "
                                 "answer \"pushId\""),
                  400);
        return;
    }
    // The PC names itself in the routing headers.
    if (!SimCloudRoutes::hasPcHeaders(request, response, *uid))
        return;
    // hasPcHeaders has ensured this header is non-empty. It is the PC queue's device id that a
    // successful OPEN's push is queued under.
    const QString pcDeviceId = QString::fromStdString(request.get_header_value("deviceId"));
    // A relay that turns the message away itself: the phone never hears of it.
    const SimCloudPushQueue::RelayBehaviour behaviour = pushes.relayBehaviour();
    // This is checked before the phone is looked up, so a refused cmd gets its configured code
    // even for an unknown device. An entry that is not a number reads as 0, kCodeOk, so the PC is
    // told of success while nothing is forwarded.
    if (behaviour.refused.contains(cmd)) {
        replyCode(response, behaviour.refused.value(cmd).toInt(), QStringLiteral("refused by the relay"));
        return;
    }
    // Example: toDeviceId "ABC" finds the phone registered as "abc". If that phone's "deviceType"
    // is 2 and the message says 1, the phone is dropped and the answer is 404.
    std::optional<QJsonObject> phone = findPhone(state, *toUid, *toDeviceId);
    // The phone is named by its type too: a message for an iPad does not reach a phone.
    if (phone && phone->value(QStringLiteral("deviceType")).toInt() != *toDeviceType)
        phone.reset();
    if (!phone) {
        replyCode(response, kCodeNoSuchDevice, QStringLiteral("no such device"));
        return;
    }
    // The from* fields are overwritten from the session and the PC's headers, so a "fromUid" in
    // the PC's body never reaches the phone.
    QJsonObject message = body;
    message.insert(QStringLiteral("fromUid"), *uid);
    message.insert(QStringLiteral("fromDeviceId"), pcDeviceId);
    message.insert(QStringLiteral("fromDeviceType"),
                   QString::fromStdString(request.get_header_value("deviceType")).toInt());
    QJsonObject answer;
    QString error;
    if (!forwardToPhone(*phone, message, &answer, &error)) {
        replyCode(response, kCodeDeviceOffline, error);
        return;
    }
    // An answer without "code" counts as kCodeOk. Any other code is passed on to the PC unchanged.
    const int code = answer.value(kCode).toInt(kCodeOk);
    // Only a successful OPEN whose answer holds a push object queues anything. The push goes to
    // the sending PC's own queue, and the PC gets its reply without waiting for the delay.
    if (code == kCodeOk && cmd == QLatin1String("OPEN") && answer.value(QStringLiteral("push")).isObject())
        pushes.queueLater(*uid, pcDeviceId, answer.value(QStringLiteral("push")).toObject(), behaviour.openedDelayMs);
    replyCode(response, code);
}

// /noxdisk/pcPush: a PC's fetch, held until a push waits for it.
void pcPush(SimCloudState& state, SimCloudPushQueue& pushes, const httplib::Request& request,
            httplib::Response& response)
{
    QJsonObject body;
    const std::optional<int> uid = signedInWithBody(state, request, response, &body);
    if (!uid)
        return;
    // The body's "noxuid" must equal the session user, so a fetch can read only the signed-in
    // user's queues. The body's deviceId is not compared with any header.
    const std::optional<int> noxuid = SimJson::intValue(body.value(QStringLiteral("noxuid")));
    const std::optional<QString> deviceId = SimJson::stringValue(body.value(QStringLiteral("deviceId")));
    if (!noxuid || !deviceId || deviceId->isEmpty()) {
        replyCode(response, kCodeBadRequest, QStringLiteral("needs \"noxuid\" (int) and \"deviceId\" (string)"), 400);
        return;
    }
    if (*noxuid != *uid) {
        replyCode(response, kCodeOtherUser, QStringLiteral("\"noxuid\" is not the signed-in user"), 403);
        return;
    }
    // This may block this worker thread for up to the hold time. An empty result is still answered
    // 200 with "[]".
    const QJsonArray waiting = pushes.fetch(*uid, *deviceId);
    response.status = 200;
    response.set_content(QJsonDocument(waiting).toJson(QJsonDocument::Compact).toStdString(),
                         "application/json;charset=UTF-8");
}

} // namespace

namespace SimCloudRoutes {

// Requires "noxuid" and "deviceType" headers that parse as integers after trimming (" 12 " reads
// as 12), plus a non-empty "deviceId". The deviceType value is only validated here. On failure the
// refusal is already written when false is returned.
bool hasPcHeaders(const httplib::Request& request, httplib::Response& response, int uid)
{
    bool uidOk = false;
    bool typeOk = false;
    const int noxuid = QString::fromStdString(request.get_header_value("noxuid")).trimmed().toInt(&uidOk);
    QString::fromStdString(request.get_header_value("deviceType")).trimmed().toInt(&typeOk);
    const QString deviceId = QString::fromStdString(request.get_header_value("deviceId"));
    if (!request.has_header("noxuid") || !uidOk || !request.has_header("deviceType") || !typeOk || deviceId.isEmpty()) {
        replyCode(response, kCodeBadRequest,
                  QStringLiteral("the headers \"noxuid\", \"deviceId\" and \"deviceType\" are required"), 400);
        return false;
    }
    if (noxuid != uid) {
        replyCode(response, kCodeOtherUser, QStringLiteral("\"noxuid\" is not the signed-in user"), 403);
        return false;
    }
    return true;
}

// Each PC route goes through switches.wrap under its own path, so it can be switched per path. The
// lambdas keep state and pushes by reference, so both must outlive http's routes.
void addPushRoutes(SimHttpService& http, SimCloudState& state, SimCloudSwitches& switches, SimCloudPushQueue& pushes)
{
    http.addRoute("POST", "/noxdisk/pcPush",
                  switches.wrap("/noxdisk/pcPush",
                                [&state, &pushes](const httplib::Request& request, httplib::Response& response) {
                                    pcPush(state, pushes, request, response);
                                }));
    http.addRoute("POST", "/noxdisk/msg/connect",
                  switches.wrap("/noxdisk/msg/connect",
                                [&state, &pushes](const httplib::Request& request, httplib::Response& response) {
                                    connect(state, pushes, request, response);
                                }));
    // The client's note that it met a push it does not handle; nothing to do but take it.
    http.addRoute(
        "POST", "/noxdisk/version/error",
        switches.wrap("/noxdisk/version/error", [](const httplib::Request& request, httplib::Response& response) {
            QJsonObject body;
            QString error;
            // The body only has to parse as a JSON object; its fields are not read.
            if (!SimJson::parseObject(QByteArray::fromStdString(request.body), &body, &error)) {
                replyCode(response, kCodeBadRequest, error, 400);
                return;
            }
            replyCode(response, kCodeOk);
        }));
}

// Unlike the PC routes, this one is not wrapped by switches. addPushId is true, so a push without
// "pushId" gets one, and the reply returns the push as queued so the phone peer learns that id.
void addPhonePushRoute(SimHttpService& http, SimCloudPushQueue& pushes)
{
    http.addRoute("POST", "/__sim/phonePush", [&pushes](const httplib::Request& request, httplib::Response& response) {
        QJsonObject body;
        if (!SimHttp::readJsonBody(request, response, &body))
            return;
        const std::optional<int> uid = SimJson::intValue(body.value(QStringLiteral("uid")));
        const std::optional<QString> deviceId = SimJson::stringValue(body.value(QStringLiteral("deviceId")));
        const QJsonValue push = body.value(QStringLiteral("push"));
        if (!uid || !deviceId || deviceId->isEmpty() || !push.isObject()) {
            SimHttp::replyError(
                response, 400,
                QStringLiteral("needs the PC's \"uid\" (int), \"deviceId\" (string) and \"push\" (object)"), 400);
            return;
        }
        const QJsonObject queued = pushes.queue(*uid, *deviceId, push.toObject(), true, QStringLiteral("phone"));
        SimHttp::replyJson(response, QJsonObject{{kCode, kCodeOk}, {QStringLiteral("push"), queued}});
    });
}

} // namespace SimCloudRoutes
