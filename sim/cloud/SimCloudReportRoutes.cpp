/*
 * Registers the POST handler for /zavorir/report, passed through switches.wrap, which answers a
 * signed-in user's network report with the phones registered under that user's uid. A request
 * passes two gates in order: a session found by the cookie token with a non-zero uid (else 401),
 * then a JSON body whose "cmd" is REPORT_NETWORK_INFO (else 400). Only then does it read
 * state.phonesOf and map each phone through deviceEntry.
 */
#include <QJsonArray>
#include <QJsonObject>

#include <httplib.h>

#include "SimCloudRoutes.h"
#include "SimCloudState.h"
#include "SimCloudSwitches.h"
#include "SimHttpService.h"
#include "SimJson.h"

namespace {

// On failure the "result" field repeats the HTTP status sent with it.
constexpr int kResultOk = 0;
constexpr int kResultBadRequest = 400;
constexpr int kResultNotSignedIn = 401;
// Every registered phone counts as on line.
constexpr int kStatusOnline = 1;

// A registered phone as the report lists it; the port goes out as decimal text.
QJsonObject deviceEntry(const QJsonObject& phone)
{
    // A phone without "networkState" reports 1 and one without "mobileDataPolicy" reports 0; a
    // missing port goes out as "0".
    return QJsonObject{
        {QStringLiteral("device"), phone.value(QStringLiteral("deviceId"))},
        {QStringLiteral("deviceName"), phone.value(QStringLiteral("deviceName")).toString()},
        {QStringLiteral("deviceType"), phone.value(QStringLiteral("deviceType"))},
        {QStringLiteral("ip"), phone.value(QStringLiteral("ip"))},
        {QStringLiteral("port"), QString::number(phone.value(QStringLiteral("port")).toInt())},
        {QStringLiteral("status"), kStatusOnline},
        {QStringLiteral("networkState"), phone.value(QStringLiteral("networkState")).toInt(1)},
        {QStringLiteral("mobileDataPolicy"), phone.value(QStringLiteral("mobileDataPolicy")).toInt(0)},
    };
}

} // namespace

namespace SimCloudRoutes {

void addReportRoutes(SimHttpService& http, SimCloudState& state, SimCloudSwitches& switches)
{
    http.addRoute(
        "POST", "/zavorir/report",
        switches.wrap("/zavorir/report", [&state](const httplib::Request& request, httplib::Response& response) {
            const std::optional<SimCloudState::Session> session = state.session(sessionToken(request));
            // A session holding uid 0 is treated the same as no session.
            if (!session || session->uid == 0) {
                SimHttp::replyJson(response,
                                   QJsonObject{{QStringLiteral("result"), kResultNotSignedIn},
                                               {QStringLiteral("msg"), QStringLiteral("not signed in")}},
                                   401);
                return;
            }
            QJsonObject body;
            QString error;
            // A body that is not JSON and one with another cmd get the same 400; the parse error
            // text is not sent.
            if (!SimJson::parseObject(QByteArray::fromStdString(request.body), &body, &error) ||
                body.value(QStringLiteral("cmd")).toString() != QLatin1String("REPORT_NETWORK_INFO")) {
                SimHttp::replyJson(
                    response,
                    QJsonObject{{QStringLiteral("result"), kResultBadRequest},
                                {QStringLiteral("msg"), QStringLiteral("expected a REPORT_NETWORK_INFO")}},
                    400);
                return;
            }
            QJsonArray devices;
            // Phones come in registration order; a user with none still gets result 0 and an empty
            // "devices" array.
            for (const QJsonValue& phone : state.phonesOf(session->uid))
                devices.append(deviceEntry(phone.toObject()));
            SimHttp::replyJson(
                response, QJsonObject{{QStringLiteral("result"), kResultOk}, {QStringLiteral("devices"), devices}});
        }));
}

} // namespace SimCloudRoutes
