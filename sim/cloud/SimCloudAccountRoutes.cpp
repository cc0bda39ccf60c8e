/*
 * Serves the simulated account endpoints: sign-in and sign-out, SMS code issue and check, password
 * reset, and the signed-in user's avatar. The POST routes parse the body as a JSON object and let
 * its "cmd" string pick the action, while the avatar route reads query parameters. AccountRoutes
 * holds references to the shared SimCloudState and SimJournal and stays alive through the lambdas
 * that addAccountRoutes registers, each wrapped by the switches. Sessions travel in a cookie read
 * by sessionToken. A successful SMS check stores the number in the session's verifiedPhone, and
 * RESET_PASSWORD needs and then clears it, so a check must come before each reset. Issued SMS
 * codes and sign-ins are written to the journal.
 */
#include <memory>
#include <optional>

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QRegularExpression>

#include <httplib.h>

#include "SimCloudRoutes.h"
#include "SimCloudState.h"
#include "SimCloudSwitches.h"
#include "SimHttpService.h"
#include "SimJournal.h"
#include "SimJson.h"

namespace {

// Result codes of this account server.
constexpr int kResultOk = 0;
constexpr int kResultBadPhone = 1000;   // not a mobile number
constexpr int kResultNoSuchUser = 1020; // no account for that number
constexpr int kResultWrongPassword = 1021;
constexpr int kResultWrongCode = 1030;   // SMS code wrong, expired or never sent
constexpr int kResultNotVerified = 1040; // password reset without a checked SMS code
// These two reuse HTTP status numbers as result codes: replyBadRequest pairs 400 with HTTP 400,
// and head pairs 401 with HTTP 401.
constexpr int kResultBadRequest = 400;
constexpr int kResultNotSignedIn = 401;

const QString kResult = QStringLiteral("result");

// The body holds only the result code and the HTTP status defaults to 200, so failures such as a
// wrong password still arrive as HTTP 200 with a non-zero result.
void replyResult(httplib::Response& response, int result, int status = 200)
{
    SimHttp::replyJson(response, QJsonObject{{kResult, result}}, status);
}

void replyBadRequest(httplib::Response& response, const QString& why)
{
    SimHttp::replyJson(response, QJsonObject{{kResult, kResultBadRequest}, {QStringLiteral("msg"), why}}, 400);
}

// Exactly eleven digits starting with 1: "13800000000" matches, while a ten-digit string or one
// with a leading "+" does not. The expression is static, so it is compiled once.
bool isMobileNumber(const QString& phone)
{
    static const QRegularExpression mobile(QStringLiteral("^1[0-9]{10}$"));
    return mobile.match(phone).hasMatch();
}

// Only lower-case hex is accepted, so an upper-case digest is refused by RESET_PASSWORD, although
// login lower-cases what it is given.
bool isSha256Hex(const QString& text)
{
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{64}$"));
    return hex.match(text).hasMatch();
}

void setSessionCookie(httplib::Response& response, const QString& token)
{
    // The token is inserted as it is, with no encoding, and the cookie is limited to HTTPS and
    // hidden from page scripts.
    const std::string cookie =
        std::string(SimCloudState::kSessionCookie) + "=" + token.toStdString() + "; Path=/; Secure; HttpOnly";
    response.set_header("Set-Cookie", cookie);
}

// The avatar's id: it changes whenever the picture does. Empty when the user has none.
QString avatarId(const SimCloudState::User& user)
{
    QFile file(user.avatarPath);
    // A path that is set but cannot be opened gives the same empty id as no avatar at all.
    if (user.avatarPath.isEmpty() || !file.open(QIODevice::ReadOnly))
        return QString();
    // Only the first 16 of the 64 hex digits of the file's SHA-256 are kept.
    return QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex().left(16));
}

// The JSON body's "cmd", or an answer of 400 and nothing.
std::optional<QString> readCommand(const httplib::Request& request, httplib::Response& response, QJsonObject* body)
{
    QString error;
    if (!SimJson::parseObject(QByteArray::fromStdString(request.body), body, &error)) {
        replyBadRequest(response, error);
        return std::nullopt;
    }
    const std::optional<QString> cmd = SimJson::stringValue(body->value(QStringLiteral("cmd")));
    // The 400 reply is already written when "cmd" is missing or is not a string, so callers only
    // need to return on an empty result.
    if (!cmd)
        replyBadRequest(response, QStringLiteral("\"cmd\" (string) is required"));
    return cmd;
}

class AccountRoutes
{
public:
    AccountRoutes(SimCloudState& state, SimJournal& journal) : m_state(state), m_journal(journal) {}

    // Command names are compared case-sensitively, so "login" gets the unknown-cmd 400. LOGOUT
    // reads no body fields.
    void user(const httplib::Request& request, httplib::Response& response)
    {
        QJsonObject body;
        const std::optional<QString> cmd = readCommand(request, response, &body);
        if (!cmd)
            return;
        if (*cmd == QLatin1String("LOGIN"))
            login(request, body, response);
        else if (*cmd == QLatin1String("LOGOUT"))
            logout(request, response);
        else if (*cmd == QLatin1String("RESET_PASSWORD"))
            resetPassword(request, body, response);
        else
            replyBadRequest(response, QStringLiteral("unknown \"cmd\" %1").arg(*cmd));
    }

    // Both "request" and "check" first refuse a malformed number with 1000 and a number with no
    // account with 1020, so codes are only ever issued for existing accounts.
    void sms(const httplib::Request& request, httplib::Response& response)
    {
        QJsonObject body;
        const std::optional<QString> cmd = readCommand(request, response, &body);
        if (!cmd)
            return;
        if (*cmd != QLatin1String("request") && *cmd != QLatin1String("check")) {
            replyBadRequest(response, QStringLiteral("unknown \"cmd\" %1").arg(*cmd));
            return;
        }
        const std::optional<QString> mobile = SimJson::stringValue(body.value(QStringLiteral("mobile")));
        if (!mobile || !isMobileNumber(*mobile)) {
            replyResult(response, kResultBadPhone);
            return;
        }
        if (!m_state.userByPhone(*mobile)) {
            replyResult(response, kResultNoSuchUser);
            return;
        }
        if (*cmd == QLatin1String("request")) {
            const QString code = m_state.issueSmsCode(*mobile);
            // Tests read the code here instead of from a phone.
            m_journal.append(QJsonObject{{QStringLiteral("transport"), QStringLiteral("event")},
                                         {QStringLiteral("event"), QStringLiteral("smsCode")},
                                         {QStringLiteral("mobile"), *mobile},
                                         {QStringLiteral("code"), code}});
            replyResult(response, kResultOk);
            return;
        }
        const std::optional<QString> code = SimJson::stringValue(body.value(QStringLiteral("code")));
        // A missing or non-string code gets the same 1030 as a wrong one.
        if (!code || !m_state.takeSmsCode(*mobile, *code)) {
            replyResult(response, kResultWrongCode);
            return;
        }
        // The check entitles this session (a new one when the client has none) to reset the
        // password of that number.
        QString token = SimCloudRoutes::sessionToken(request);
        std::optional<SimCloudState::Session> session = m_state.session(token);
        if (session) {
            session->verifiedPhone = *mobile;
            m_state.updateSession(token, *session);
        } else {
            // The new session has uid 0. signedInUser and head treat that as not signed in, so the
            // session only carries the verified number.
            token = m_state.createSession(SimCloudState::Session{0, *mobile});
            setSessionCookie(response, token);
        }
        replyResult(response, kResultOk);
    }

    // "check" compares the client's known avatar id (noxheadurl) with the current one, giving
    // result 0 when they are equal and 1 when they differ, and always returns the current id.
    // "get" returns the picture's bytes.
    void head(const httplib::Request& request, httplib::Response& response)
    {
        const std::string cmd = request.get_param_value("cmd");
        if (cmd != "check" && cmd != "get") {
            replyBadRequest(response, QStringLiteral("\"cmd\" must be check or get"));
            return;
        }
        const std::optional<SimCloudState::Session> session = m_state.session(SimCloudRoutes::sessionToken(request));
        bool uidOk = false;
        // An empty or non-numeric noxuid leaves uidOk false and ends in the 401 below.
        const int uid = QString::fromStdString(request.get_param_value("noxuid")).toInt(&uidOk);
        // Only the signed-in user's own picture.
        if (!session || session->uid == 0 || !uidOk || uid != session->uid) {
            replyResult(response, kResultNotSignedIn, 401);
            return;
        }
        const std::optional<SimCloudState::User> user = m_state.userById(uid);
        if (!user) {
            replyResult(response, kResultNoSuchUser);
            return;
        }
        const QString current = avatarId(*user);
        if (cmd == "check") {
            const QString known = QString::fromStdString(request.get_param_value("noxheadurl"));
            // With no avatar and an empty noxheadurl, both ids are empty and the result is 0.
            SimHttp::replyJson(response, QJsonObject{{kResult, known == current ? kResultOk : 1},
                                                     {QStringLiteral("noxheadurl"), current}});
            return;
        }
        QFile picture(user->avatarPath);
        // No avatar, or a file that has become unreadable, gets an HTML 404 instead of a JSON
        // result.
        if (current.isEmpty() || !picture.open(QIODevice::ReadOnly)) {
            SimHttp::replyHtmlNotFound(response);
            return;
        }
        const QString suffix = QFileInfo(user->avatarPath).suffix().toLower();
        // The type is chosen by file extension alone: anything other than png or gif, including no
        // extension, is sent as image/jpeg.
        const char* type = suffix == QLatin1String("png")   ? "image/png"
                           : suffix == QLatin1String("gif") ? "image/gif"
                                                            : "image/jpeg";
        response.set_content(picture.readAll().toStdString(), type);
    }

private:
    // The given password is compared with the stored passwordSha256 after lower-casing, so a
    // digest in upper-case hex still matches. Its format is not checked here.
    void login(const httplib::Request& request, const QJsonObject& body, httplib::Response& response)
    {
        const std::optional<QString> phone = SimJson::stringValue(body.value(QStringLiteral("phone")));
        const std::optional<QString> password = SimJson::stringValue(body.value(QStringLiteral("password")));
        if (!phone || !password) {
            replyBadRequest(response, QStringLiteral("\"phone\" and \"password\" (strings) are required"));
            return;
        }
        const std::optional<SimCloudState::User> user = m_state.userByPhone(*phone);
        if (!user) {
            replyResult(response, kResultNoSuchUser);
            return;
        }
        if (user->passwordSha256 != password->toLower()) {
            replyResult(response, kResultWrongPassword);
            return;
        }
        // A fresh session at every sign-in; the one the client had ends.
        m_state.endSession(SimCloudRoutes::sessionToken(request));
        const QString token = m_state.createSession(SimCloudState::Session{user->id, QString()});
        setSessionCookie(response, token);
        // The journal entry carries the session token, so a reader of the journal can act as this
        // session.
        m_journal.append(QJsonObject{{QStringLiteral("transport"), QStringLiteral("event")},
                                     {QStringLiteral("event"), QStringLiteral("signedIn")},
                                     {QStringLiteral("uid"), user->id},
                                     {QStringLiteral("session"), token}});
        SimHttp::replyJson(response, QJsonObject{{kResult, kResultOk},
                                                 {QStringLiteral("id"), user->id},
                                                 {QStringLiteral("nick"), user->nick},
                                                 {QStringLiteral("gender"), user->gender}});
    }

    // Always answers 0, even with no cookie or an unknown token.
    void logout(const httplib::Request& request, httplib::Response& response)
    {
        m_state.endSession(SimCloudRoutes::sessionToken(request));
        replyResult(response, kResultOk);
    }

    void resetPassword(const httplib::Request& request, const QJsonObject& body, httplib::Response& response)
    {
        const std::optional<QString> hash = SimJson::stringValue(body.value(QStringLiteral("newPassword")));
        if (!hash || !isSha256Hex(*hash)) {
            replyBadRequest(response, QStringLiteral("\"newPassword\" must be 64 lower-case hex digits"));
            return;
        }
        const QString token = SimCloudRoutes::sessionToken(request);
        std::optional<SimCloudState::Session> session = m_state.session(token);
        // The format check above comes first, so a malformed hash gets 400 even without a verified
        // session. A false from setPassword is also reported as 1040.
        if (!session || session->verifiedPhone.isEmpty() || !m_state.setPassword(session->verifiedPhone, *hash)) {
            replyResult(response, kResultNotVerified);
            return;
        }
        // One check, one reset.
        session->verifiedPhone.clear();
        m_state.updateSession(token, *session);
        replyResult(response, kResultOk);
    }

    SimCloudState& m_state;
    SimJournal& m_journal;
};

} // namespace

namespace SimCloudRoutes {

// Scans every Cookie header and each ';'-separated pair in it, and returns the value of the first
// pair that starts with the cookie name and "=". For example, "a=1; <name>=abc" gives "abc".
// Because the "=" is part of the prefix, a cookie whose name only begins with that name does not
// match. The result is empty when no such pair exists.
QString sessionToken(const httplib::Request& request)
{
    const std::string prefix = std::string(SimCloudState::kSessionCookie) + "=";
    const size_t count = request.get_header_value_count("Cookie");
    for (size_t i = 0; i < count; ++i) {
        const QString header = QString::fromStdString(request.get_header_value("Cookie", i));
        for (const QString& part : header.split(QLatin1Char(';'))) {
            const QString pair = part.trimmed();
            if (pair.startsWith(QString::fromStdString(prefix)))
                return pair.mid(int(prefix.size()));
        }
    }
    return QString();
}

std::optional<int> signedInUser(const SimCloudState& state, const httplib::Request& request,
                                httplib::Response& response)
{
    const std::optional<SimCloudState::Session> session = state.session(sessionToken(request));
    // Sessions created by an SMS check have uid 0 and are refused here. Unlike the account routes,
    // the reply uses a "code" field.
    if (!session || session->uid == 0) {
        replyCode(response, 401, QStringLiteral("not signed in"), 401);
        return std::nullopt;
    }
    return session->uid;
}

std::optional<int> signedInWithBody(const SimCloudState& state, const httplib::Request& request,
                                    httplib::Response& response, QJsonObject* body)
{
    // The session is checked before the body is parsed, so a request that is not signed in and has
    // a bad body gets 401, not 400.
    const std::optional<int> uid = signedInUser(state, request, response);
    if (!uid)
        return std::nullopt;
    QString error;
    if (!SimJson::parseObject(QByteArray::fromStdString(request.body), body, &error)) {
        replyCode(response, 400, error, 400);
        return std::nullopt;
    }
    return uid;
}

void replyCode(httplib::Response& response, int code, const QString& message, int status)
{
    QJsonObject body{{QStringLiteral("code"), code}};
    // "msg" is omitted when the message is empty.
    if (!message.isEmpty())
        body.insert(QStringLiteral("msg"), message);
    SimHttp::replyJson(response, body, status);
}

void addAccountRoutes(SimHttpService& http, SimCloudState& state, SimCloudSwitches& switches, SimJournal& journal)
{
    // The three handlers share one AccountRoutes through this shared_ptr, so it lives as long as
    // any registered lambda. The state and journal it references must outlive the service.
    const auto routes = std::make_shared<AccountRoutes>(state, journal);
    http.addRoute(
        "POST", "/zavorir/user",
        switches.wrap("/zavorir/user", [routes](const httplib::Request& request, httplib::Response& response) {
            routes->user(request, response);
        }));
    http.addRoute("POST", "/zavorir/sms",
                  switches.wrap("/zavorir/sms", [routes](const httplib::Request& request, httplib::Response& response) {
                      routes->sms(request, response);
                  }));
    http.addRoute(
        "GET", "/zavorir/user/head",
        switches.wrap("/zavorir/user/head", [routes](const httplib::Request& request, httplib::Response& response) {
            routes->head(request, response);
        }));
}

} // namespace SimCloudRoutes
