#pragma once

#include <optional>

#include <QJsonObject>
#include <QString>

namespace httplib {
struct Request;
struct Response;
}
class SimCloudPushQueue;
class SimCloudState;
class SimCloudSwitches;
class SimControlChannel;
class SimHttpService;
class SimJournal;

// Each group of the maker's endpoints registers its routes on the listener that serves it.
// New groups (account /zavorir/..., relay /noxdisk/...) get a file and a function here.
namespace SimCloudRoutes {

// The web server: version pages.
void addWebRoutes(SimHttpService& http, SimCloudState& state);
// The peer's own endpoints, outside the maker's paths: /__sim/ping, /__sim/registerPhone.
void addDeviceRoutes(SimHttpService& http, SimCloudState& state);

// The account server: /zavorir/user (sign-in, sign-out, password reset), /zavorir/sms and
// /zavorir/user/head. SMS codes are also written to the journal.
void addAccountRoutes(SimHttpService& http, SimCloudState& state, SimCloudSwitches& switches, SimJournal& journal);
// The network report: /zavorir/report lists the signed-in user's registered phones.
void addReportRoutes(SimHttpService& http, SimCloudState& state, SimCloudSwitches& switches);
// The value of the request's session cookie (empty when it has none).
QString sessionToken(const httplib::Request& request);
// The user id of the request's signed-in session; nothing (after a 401 answer) without one.
std::optional<int> signedInUser(const SimCloudState& state, const httplib::Request& request,
                                httplib::Response& response);
// The same, and the request's body as a JSON object (else a 400 answer and nothing).
std::optional<int> signedInWithBody(const SimCloudState& state, const httplib::Request& request,
                                    httplib::Response& response, QJsonObject* body);
// Answers {"code": code} (and "msg" when given) with the HTTP status.
void replyCode(httplib::Response& response, int code, const QString& message = QString(), int status = 200);

// The update permission /zavorir/update/permission, with the control command set-permission.
void addUpdateRoutes(SimHttpService& http, SimCloudState& state, SimCloudSwitches& switches,
                     SimControlChannel& control);
// Usage record and crash dump uploads /zavorir/uar and /zavorir/dump, stored beside the journal.
void addRecordRoutes(SimHttpService& http, SimJournal& journal, SimCloudSwitches& switches,
                     SimControlChannel& control);

// The relay's file operations /noxdisk/noxdisk/operation, passed to the phone the routing
// headers name, and the account server's network query /zavorir/network/ask.
void addRelayRoutes(SimHttpService& http, SimCloudState& state, SimCloudSwitches& switches, SimJournal& journal);

// Whether the request carries the sending PC's routing headers "noxuid" (the session's
// user uid), "deviceId" and "deviceType"; else answers 400 (403 for another user) and false.
bool hasPcHeaders(const httplib::Request& request, httplib::Response& response, int uid);

// The push channel of the relay: /noxdisk/pcPush (a PC's fetch, held until a push waits),
// /noxdisk/msg/connect (connection messages, handed to the phone's relay link) and
// /noxdisk/version/error.
void addPushRoutes(SimHttpService& http, SimCloudState& state, SimCloudSwitches& switches, SimCloudPushQueue& pushes);
// The peer's own /__sim/phonePush: a phone peer sends a push to a PC.
void addPhonePushRoute(SimHttpService& http, SimCloudPushQueue& pushes);

} // namespace SimCloudRoutes
