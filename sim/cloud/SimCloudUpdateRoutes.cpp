/*
 * Serves the update-permission endpoint and lets tests choose its answer. A PermissionTable holds
 * a default result and per-user overrides under its own mutex. It is shared through a shared_ptr
 * by the HTTP handler and by the set-permission and permissions control commands. answerPermission
 * checks the product named in the query, the JSON body and its cmd, picks a uid, and replies
 * {"result": ...} from the table.
 */
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <QJsonObject>

#include <httplib.h>

#include "SimCloudRoutes.h"
#include "SimCloudState.h"
#include "SimCloudSwitches.h"
#include "SimControlChannel.h"
#include "SimHttpService.h"
#include "SimJson.h"

namespace {

const std::string kPermissionPath = "/zavorir/update/permission";

// The update permission of each user: bit 3 of "result" puts a user on the test channel.
class PermissionTable
{
public:
    // A uid without its own entry, or no uid at all, gets the default. Example: with default 0 and
    // user 7 set to 8, uid 7 gets 8, while uid 9 and a request without a uid get 0.
    int resultFor(std::optional<int> uid) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (uid) {
            const auto found = m_byUser.find(*uid);
            if (found != m_byUser.end())
                return found->second;
        }
        return m_default;
    }

    // With a uid for that user, else the default for everyone (earlier per-user values go).
    void set(std::optional<int> uid, int result)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (uid) {
            m_byUser[*uid] = result;
            return;
        }
        // Setting the default for everyone also drops the per-user values, so one call returns
        // every user to a single result.
        m_byUser.clear();
        m_default = result;
    }

    QJsonObject toJson() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QJsonObject users;
        for (const auto& [uid, result] : m_byUser)
            users.insert(QString::number(uid), result);
        return QJsonObject{{QStringLiteral("default"), m_default}, {QStringLiteral("users"), users}};
    }

private:
    mutable std::mutex m_mutex;
    int m_default = 0;
    std::map<int, int> m_byUser;
};

// Requests the server cannot read: status 400 with {"result": 400, "msg": why}, like the
// account endpoints.
void replyBadRequest(httplib::Response& response, const QString& message)
{
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("result"), 400}, {QStringLiteral("msg"), message}}, 400);
}

void answerPermission(SimCloudState& state, const PermissionTable& permissions, const httplib::Request& request,
                      httplib::Response& response)
{
    // The product asking names itself in the query.
    if (request.get_param_value("bt") != "noxdisk") {
        // The query is checked before the body is parsed, so a wrong product gets a 400 even when
        // the body is valid.
        replyBadRequest(response, QStringLiteral("unknown product"));
        return;
    }
    QJsonObject body;
    QString error;
    if (!SimJson::parseObject(QByteArray::fromStdString(request.body), &body, &error)) {
        replyBadRequest(response, error);
        return;
    }
    if (body.value(QStringLiteral("cmd")).toString() != QLatin1String("permission")) {
        replyBadRequest(response, QStringLiteral("unknown cmd"));
        return;
    }
    // A signed-in session speaks for its user; otherwise the "uid" the client names.
    std::optional<int> uid = SimJson::intValue(body.value(QStringLiteral("uid")));
    const std::optional<SimCloudState::Session> session = state.session(SimCloudRoutes::sessionToken(request));
    if (session && session->uid > 0)
        uid = session->uid;
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("result"), permissions.resultFor(uid)}});
}

} // namespace

namespace SimCloudRoutes {

void addUpdateRoutes(SimHttpService& http, SimCloudState& state, SimCloudSwitches& switches,
                     SimControlChannel& control)
{
    // Shared ownership keeps the table alive as long as any of the three lambdas; state is
    // captured by reference, so it must outlive the server.
    auto permissions = std::make_shared<PermissionTable>();

    http.addRoute("POST", kPermissionPath,
                  switches.wrap(kPermissionPath, [&state, permissions](const httplib::Request& request,
                                                                       httplib::Response& response) {
                      answerPermission(state, *permissions, request, response);
                  }));

    control.add(QStringLiteral("set-permission"), [permissions](const QJsonObject& args, QString* error) {
        const std::optional<int> result = SimJson::intValue(args.value(QStringLiteral("result")));
        const QJsonValue uidValue = args.value(QStringLiteral("uid"));
        const std::optional<int> uid = SimJson::intValue(uidValue);
        // A "uid" that is present but not an integer is refused; an absent one makes the call set
        // the default for everyone.
        if (!result || (!uidValue.isUndefined() && !uid)) {
            *error = QStringLiteral("\"result\" is an int, \"uid\" (optional) an int");
            return QJsonObject();
        }
        permissions->set(uid, *result);
        return QJsonObject{{QStringLiteral("permissions"), permissions->toJson()}};
    });
    control.add(QStringLiteral("permissions"), [permissions](const QJsonObject&, QString*) {
        return QJsonObject{{QStringLiteral("permissions"), permissions->toJson()}};
    });
}

} // namespace SimCloudRoutes
