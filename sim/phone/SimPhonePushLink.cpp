/*
 * Runs the phone's end of the push relay: a loopback-only HTTP route takes messages relayed from
 * the cloud peer (OPEN, ACCEPT, REJECT_TOKEN, DISCONNECT) and answers them, while control commands
 * send pushes to PCs by posting them to the cloud URL. Two maps shared under m_mutex tie the
 * directions together: m_connections holds the connected PCs by keyOf, and m_pendingRequests
 * holds, by push id, the PC each REQUEST push went to, so that a later ACCEPT or REJECT_TOKEN can
 * be matched. Network state, policy and any claimed address feed both completeRegistration and the
 * state pushes. Commands that change these call the registerAgain callback before sending their
 * push.
 */
#include "SimPhonePushLink.h"

#include <QDateTime>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QUrl>

#include <httplib.h>

#include "SimControlChannel.h"
#include "SimJson.h"

namespace {

// Codes of this phone's answers to relayed messages.
constexpr int kCodeOk = 0;
// Given when a relayed message names no sending PC or carries a "cmd" this link does not handle.
constexpr int kCodeBadRequest = 400;
constexpr int kCodeNoSuchRequest = 404; // an answer to a "REQUEST" this phone did not send

// kPushConnection marks pushes about the connection itself (OPENED, REQUEST, DISCONNECT and the
// like); kPushState marks the network-state pushes sent by set-network and change-network.
constexpr int kPushConnection = 1;
constexpr int kPushState = 4;
// Wi-Fi is the default network state; reset restores it, and mobile together with
// kPolicyRefuseMobile turns an accepting OPEN into a mobile-data refusal.
constexpr int kNetworkWifi = 1;
constexpr int kNetworkMobile = 0;
constexpr int kPolicyRefuseMobile = 1;

// Seconds, passed to the httplib client in postToCloud for each post to the cloud.
constexpr int kCloudConnectTimeoutSec = 3;
constexpr int kCloudReadTimeoutSec = 5;

const QString kCode = QStringLiteral("code");

// Gives the names that set-open-answer accepts and status reports. Accept breaks out of the switch
// to the final return, so a value outside the three cases also reads as "accept".
QString answerName(SimPhonePushLink::OpenAnswer answer)
{
    switch (answer) {
    case SimPhonePushLink::OpenAnswer::Refuse:
        return QStringLiteral("refuse");
    case SimPhonePushLink::OpenAnswer::MobileData:
        return QStringLiteral("mobile-data");
    case SimPhonePushLink::OpenAnswer::Accept:
        break;
    }
    return QStringLiteral("accept");
}

// The "msg" key is added only for a non-empty message, so success answers carry the code alone.
QJsonObject codeAnswer(int code, const QString& message = QString())
{
    QJsonObject answer{{kCode, code}};
    if (!message.isEmpty())
        answer.insert(QStringLiteral("msg"), message);
    return answer;
}

// The phone claims only addresses of this machine, so a PC that follows the claim never
// sends anything off it.
bool isLocalAddress(const QHostAddress& address)
{
    // The interface list is read anew on each call, so an address added after start is accepted.
    return address.isLoopback() || QNetworkInterface::allAddresses().contains(address);
}

} // namespace

// The relay route is registered here, before start opens the server, so the route exists by the
// time the first message can arrive.
SimPhonePushLink::SimPhonePushLink(SimJournal* journal, IdentitySource identity, const QString& ip, PortSource httpPort,
                                   const QString& cloudUrl, const QString& cloudCaPath)
    : m_http(QStringLiteral("relay"), journal), m_identity(std::move(identity)), m_ip(ip),
      m_httpPort(std::move(httpPort)), m_cloudUrl(cloudUrl), m_cloudCaPath(cloudCaPath)
{
    m_http.addRoute("POST", "/__sim/relayed", [this](const httplib::Request& request, httplib::Response& response) {
        relayed(request, response);
    });
}

// Port 0 leaves the choice to the system; the port it picks is read back through m_http.port() in
// completeRegistration and status.
bool SimPhonePushLink::start(QString* error)
{
    // The cloud peer runs on this machine; nothing else may reach the link.
    return m_http.start(QStringLiteral("127.0.0.1"), 0, error);
}

void SimPhonePushLink::shutdown()
{
    m_http.shutdown();
}

void SimPhonePushLink::stop()
{
    m_http.stop();
}

// Adds only this link's share of a registration: linkPort every time, ip and port only once
// change-network has claimed them, and the current network state and policy.
void SimPhonePushLink::completeRegistration(QJsonObject* registration) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    registration->insert(QStringLiteral("linkPort"), m_http.port());
    if (!m_claimedIp.isEmpty())
        registration->insert(QStringLiteral("ip"), m_claimedIp);
    if (m_claimedPort > 0)
        registration->insert(QStringLiteral("port"), m_claimedPort);
    registration->insert(QStringLiteral("networkState"), m_networkState);
    registration->insert(QStringLiteral("mobileDataPolicy"), m_policy);
}

// A snapshot taken under the lock. The pending requests are listed by push id only, and ip and
// port appear only when they are claimed.
QJsonObject SimPhonePushLink::status() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonArray connections;
    for (const QJsonValue& connection : m_connections)
        connections.append(connection);
    QJsonArray pending;
    for (const auto& entry : m_pendingRequests)
        pending.append(entry.first);
    QJsonObject answer{
        {QStringLiteral("linkPort"), m_http.port()},      {QStringLiteral("openAnswer"), answerName(m_openAnswer)},
        {QStringLiteral("networkState"), m_networkState}, {QStringLiteral("policy"), m_policy},
        {QStringLiteral("connections"), connections},     {QStringLiteral("pendingRequests"), pending}};
    if (!m_claimedIp.isEmpty())
        answer.insert(QStringLiteral("ip"), m_claimedIp);
    if (m_claimedPort > 0)
        answer.insert(QStringLiteral("port"), m_claimedPort);
    return answer;
}

// toldCloud is worked out before the state is cleared. It is true when any value differs from its
// default, because only then can the cloud hold a registration that differs from the defaults. For
// example, network state 0 or a claimed port of 9000 makes it true. The re-registration runs after
// the lock is released, and its error is dropped.
void SimPhonePushLink::reset(const Register& registerAgain)
{
    bool toldCloud = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        toldCloud = m_networkState != kNetworkWifi || m_policy != 0 || !m_claimedIp.isEmpty() || m_claimedPort > 0;
        m_openAnswer = OpenAnswer::Accept;
        m_networkState = kNetworkWifi;
        m_policy = 0;
        m_claimedIp.clear();
        m_claimedPort = 0;
        m_connections = QJsonObject();
        m_pendingRequests.clear();
    }
    QString error;
    if (toldCloud && !m_cloudUrl.isEmpty())
        registerAgain(&error);
}

bool SimPhonePushLink::isConnected(int uid, const QString& deviceId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.contains(keyOf(Pc{uid, deviceId}));
}

// The device id is lower-cased, so uid 7 with "AbC" and uid 7 with "abc" both give the key "7/abc"
// and count as one PC.
QString SimPhonePushLink::keyOf(const Pc& pc)
{
    return QStringLiteral("%1/%2").arg(pc.uid).arg(pc.deviceId.toLower());
}

// The caller must hold m_mutex. Connecting an already connected PC replaces its entry, which
// refreshes "via" and "since".
void SimPhonePushLink::connectPc(const Pc& pc, const QString& how)
{
    m_connections.insert(
        keyOf(pc), QJsonObject{{QStringLiteral("uid"), pc.uid},
                               {QStringLiteral("deviceId"), pc.deviceId},
                               {QStringLiteral("via"), how},
                               {QStringLiteral("since"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)}});
}

// The identity callback runs on every call, so pushes always carry the identity current at that
// moment.
QJsonObject SimPhonePushLink::phonePush(const QString& cmd, int pushType) const
{
    const SimPhoneIdentity id = m_identity();
    return QJsonObject{{QStringLiteral("pushType"), pushType},        {QStringLiteral("cmd"), cmd},
                       {QStringLiteral("noxuid"), id.ownerId},        {QStringLiteral("userName"), id.ownerName},
                       {QStringLiteral("deviceId"), id.deviceId},     {QStringLiteral("deviceName"), id.deviceName},
                       {QStringLiteral("deviceType"), id.deviceType}, {QStringLiteral("appVersion"), id.appVersion}};
}

// OPEN is dispatched before the lock is taken because answerOpen locks m_mutex itself, and
// std::mutex cannot be locked twice by one thread.
void SimPhonePushLink::relayed(const httplib::Request& request, httplib::Response& response)
{
    QJsonObject message;
    if (!SimHttp::readJsonBody(request, response, &message))
        return;
    const QString cmd = message.value(QStringLiteral("cmd")).toString();
    const std::optional<int> fromUid = SimJson::intValue(message.value(QStringLiteral("fromUid")));
    const std::optional<QString> fromDeviceId = SimJson::stringValue(message.value(QStringLiteral("fromDeviceId")));
    if (!fromUid || !fromDeviceId || fromDeviceId->isEmpty()) {
        SimHttp::replyJson(response, codeAnswer(kCodeBadRequest, QStringLiteral("no sending PC")));
        return;
    }
    const Pc pc{*fromUid, *fromDeviceId};
    if (cmd == QLatin1String("OPEN")) {
        SimHttp::replyJson(response, answerOpen(pc));
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (cmd == QLatin1String("ACCEPT") || cmd == QLatin1String("REJECT_TOKEN")) {
        // Only the PC the REQUEST push was sent to may answer it. A matching push id from any
        // other PC gets 404. ACCEPT and REJECT_TOKEN both use up the pending entry, and only
        // ACCEPT connects the PC.
        const auto pending = m_pendingRequests.find(message.value(QStringLiteral("pushId")).toString());
        if (pending == m_pendingRequests.end() || pending->second != keyOf(pc)) {
            SimHttp::replyJson(response, codeAnswer(kCodeNoSuchRequest, QStringLiteral("no such request")));
            return;
        }
        m_pendingRequests.erase(pending);
        if (cmd == QLatin1String("ACCEPT"))
            connectPc(pc, QStringLiteral("REQUEST"));
    } else if (cmd == QLatin1String("DISCONNECT") || cmd == QLatin1String("DISCONNECTED")) {
        // Removing a PC that is not connected still answers with code 0.
        m_connections.remove(keyOf(pc));
    } else {
        SimHttp::replyJson(response, codeAnswer(kCodeBadRequest, QStringLiteral("unknown \"cmd\"")));
        return;
    }
    SimHttp::replyJson(response, codeAnswer(kCodeOk));
}

// Builds the phone's reply to an OPEN. The reply goes back as "push" in the HTTP answer rather
// than through postToCloud.
QJsonObject SimPhonePushLink::answerOpen(const Pc& pc)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The stored answer is read under the lock and may then be overridden by the network rule
    // below.
    OpenAnswer answer = m_openAnswer;
    // A phone on mobile data that refuses transfers there says so whatever the user would do.
    if (answer == OpenAnswer::Accept && m_networkState == kNetworkMobile && m_policy == kPolicyRefuseMobile)
        answer = OpenAnswer::MobileData;
    QJsonObject push;
    switch (answer) {
    case OpenAnswer::Accept:
        // Only an accepted OPEN records a connection, marked as made through "OPEN".
        push = phonePush(QStringLiteral("OPENED"), kPushConnection);
        connectPc(pc, QStringLiteral("OPEN"));
        break;
    case OpenAnswer::Refuse:
        push = phonePush(QStringLiteral("CLOSED_MANUAL"), kPushConnection);
        break;
    case OpenAnswer::MobileData:
        push = phonePush(QStringLiteral("CLOSED_MOBILE_DATA"), kPushConnection);
        // These fixed values go out whether the mobile-data answer came from the network rule or
        // was set by set-open-answer, even while the stored state is Wi-Fi.
        push.insert(QStringLiteral("networkState"), kNetworkMobile);
        push.insert(QStringLiteral("policy"), kPolicyRefuseMobile);
        break;
    }
    return QJsonObject{
        {kCode, kCodeOk}, {QStringLiteral("answer"), answerName(answer)}, {QStringLiteral("push"), push}};
}

// Both fields are required: uid must read as an int, and pcDeviceId must be a non-empty string.
bool SimPhonePushLink::readPc(const QJsonObject& args, Pc* pc, QString* error)
{
    const std::optional<int> uid = SimJson::intValue(args.value(QStringLiteral("uid")));
    const std::optional<QString> deviceId = SimJson::stringValue(args.value(QStringLiteral("pcDeviceId")));
    if (!uid || !deviceId || deviceId->isEmpty()) {
        *error = QStringLiteral("needs the PC's \"uid\" (int) and \"pcDeviceId\" (string)");
        return false;
    }
    *pc = Pc{*uid, *deviceId};
    return true;
}

// The "extra" keys are merged in first and the "omit" keys removed afterwards, so a key named in
// both is left out. On failure the result is an empty object and *error is set. On success the
// result is the "push" object from the cloud's answer.
QJsonObject SimPhonePushLink::sendPush(const Pc& pc, QJsonObject push, const QJsonObject& args, QString* error)
{
    const QJsonValue extra = args.value(QStringLiteral("extra"));
    const QJsonValue omit = args.value(QStringLiteral("omit"));
    if ((!extra.isUndefined() && !extra.isObject()) || (!omit.isUndefined() && !omit.isArray())) {
        *error = QStringLiteral("\"extra\" is an object, \"omit\" an array of key names");
        return {};
    }
    const QJsonObject overrides = extra.toObject();
    for (auto it = overrides.begin(); it != overrides.end(); ++it)
        push.insert(it.key(), it.value());
    for (const QJsonValue& key : omit.toArray())
        push.remove(key.toString());
    QJsonObject answer;
    const QJsonObject body{
        {QStringLiteral("uid"), pc.uid}, {QStringLiteral("deviceId"), pc.deviceId}, {QStringLiteral("push"), push}};
    if (!postToCloud(QStringLiteral("/__sim/phonePush"), body, &answer, error))
        return {};
    return answer.value(QStringLiteral("push")).toObject();
}

// Naming either uid or pcDeviceId targets that one PC and then requires both. Otherwise every
// connected PC is targeted, and with none connected the result is an empty "pushes" array. Targets
// are copied under the lock and the posts run without it.
QJsonObject SimPhonePushLink::sendToNamedOrConnected(const QJsonObject& push, const QJsonObject& args, QString* error)
{
    QList<Pc> targets;
    if (args.contains(QStringLiteral("uid")) || args.contains(QStringLiteral("pcDeviceId"))) {
        Pc pc;
        if (!readPc(args, &pc, error))
            return {};
        targets.append(pc);
    } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const QJsonValue& value : m_connections) {
            const QJsonObject connection = value.toObject();
            targets.append(Pc{connection.value(QStringLiteral("uid")).toInt(),
                              connection.value(QStringLiteral("deviceId")).toString()});
        }
    }
    QJsonArray sent;
    for (const Pc& pc : targets) {
        const QJsonObject queued = sendPush(pc, push, args, error);
        // This relies on *error starting empty. The first failure ends the loop, and pushes
        // already posted to earlier PCs stay sent.
        if (!error->isEmpty())
            return {};
        sent.append(queued);
    }
    return QJsonObject{{QStringLiteral("pushes"), sent}};
}

bool SimPhonePushLink::postToCloud(const QString& path, const QJsonObject& body, QJsonObject* answer,
                                   QString* error) const
{
    if (m_cloudUrl.isEmpty()) {
        *error = QStringLiteral("the phone was started without --cloud-url");
        return false;
    }
    const QUrl url(m_cloudUrl);
    const bool https = url.scheme() == QLatin1String("https");
    if (!url.isValid() || url.host().isEmpty() || (!https && url.scheme() != QLatin1String("http"))) {
        *error = QStringLiteral("not an http(s) URL: %1").arg(m_cloudUrl);
        return false;
    }
    const std::string origin =
        QStringLiteral("%1://%2:%3").arg(url.scheme(), url.host()).arg(url.port(https ? 443 : 80)).toStdString();
    httplib::Client client(origin);
    if (https) {
        // The CA file and certificate verification apply only to https; plain http posts skip
        // both.
        client.set_ca_cert_path(m_cloudCaPath.toStdString());
        client.enable_server_certificate_verification(true);
    }
    client.set_connection_timeout(kCloudConnectTimeoutSec);
    client.set_read_timeout(kCloudReadTimeoutSec);
    QString prefix = url.path();
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    const httplib::Result result =
        client.Post((prefix + path).toStdString().c_str(), SimJson::compactStd(body), "application/json");
    if (!result) {
        *error = QStringLiteral("cannot reach %1: %2")
                     .arg(m_cloudUrl, QString::fromStdString(httplib::to_string(result.error())));
        return false;
    }
    QString parseError;
    // Success needs status 200, a JSON object body and code 0. toInt(-1) makes a missing or
    // non-number code count as a refusal. The body quoted in the error is cut to 200 characters.
    if (result->status != 200 || !SimJson::parseObject(QByteArray::fromStdString(result->body), answer, &parseError) ||
        answer->value(kCode).toInt(-1) != kCodeOk) {
        *error = QStringLiteral("the cloud refused: status %1, %2")
                     .arg(result->status)
                     .arg(QString::fromStdString(result->body).left(200));
        return false;
    }
    return true;
}

void SimPhonePushLink::addControlCommands(SimControlChannel& control, Register registerAgain)
{
    // A missing or non-string "answer" reads as empty text and is rejected, so accept must be
    // named explicitly.
    control.add(QStringLiteral("set-open-answer"), [this](const QJsonObject& args, QString* error) {
        const QString name = args.value(QStringLiteral("answer")).toString();
        OpenAnswer answer = OpenAnswer::Accept;
        if (name == QLatin1String("refuse"))
            answer = OpenAnswer::Refuse;
        else if (name == QLatin1String("mobile-data"))
            answer = OpenAnswer::MobileData;
        else if (name != QLatin1String("accept")) {
            *error = QStringLiteral("\"answer\" must be \"accept\", \"refuse\" or \"mobile-data\"");
            return QJsonObject();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_openAnswer = answer;
        return QJsonObject{{QStringLiteral("answer"), name}};
    });

    control.add(QStringLiteral("push-request"), [this](const QJsonObject& args, QString* error) {
        Pc pc;
        if (!readPc(args, &pc, error))
            return QJsonObject();
        // The QR key travels as text; a number is written as its digits.
        const QJsonValue token = args.value(QStringLiteral("token"));
        // Any value that SimJson::intValue accepts counts as a number token, and it is sent as its
        // decimal digits.
        if (!token.isString() && !SimJson::intValue(token)) {
            *error = QStringLiteral("needs \"token\" (string or int)");
            return QJsonObject();
        }
        QJsonObject push = phonePush(QStringLiteral("REQUEST"), kPushConnection);
        push.insert(QStringLiteral("token"), token.isString() ? token.toString() : QString::number(token.toInt()));
        const QJsonObject queued = sendPush(pc, push, args, error);
        if (!error->isEmpty())
            return QJsonObject();
        std::lock_guard<std::mutex> lock(m_mutex);
        // Kept by the push id the cloud returned, so a relayed ACCEPT or REJECT_TOKEN with that
        // id, from this PC, can find it.
        m_pendingRequests[queued.value(QStringLiteral("pushId")).toString()] = keyOf(pc);
        return QJsonObject{{QStringLiteral("push"), queued}};
    });

    // The local connection is dropped only after the cloud accepted the DISCONNECT push. A failed
    // post leaves the PC connected.
    control.add(QStringLiteral("push-disconnect"), [this](const QJsonObject& args, QString* error) {
        Pc pc;
        if (!readPc(args, &pc, error))
            return QJsonObject();
        const QJsonObject queued = sendPush(pc, phonePush(QStringLiteral("DISCONNECT"), kPushConnection), args, error);
        if (!error->isEmpty())
            return QJsonObject();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.remove(keyOf(pc));
        return QJsonObject{{QStringLiteral("push"), queued}};
    });

    control.add(QStringLiteral("set-network"), [this, registerAgain](const QJsonObject& args, QString* error) {
        const QJsonValue stateValue = args.value(QStringLiteral("networkState"));
        const QJsonValue policyValue = args.value(QStringLiteral("policy"));
        const std::optional<int> state = SimJson::intValue(stateValue);
        const std::optional<int> policy = SimJson::intValue(policyValue);
        // At least one of the two fields must be given, and any field that is present must be an
        // int.
        if ((!stateValue.isUndefined() && !state) || (!policyValue.isUndefined() && !policy) || (!state && !policy)) {
            *error = QStringLiteral("needs \"networkState\" and/or \"policy\" (int)");
            return QJsonObject();
        }
        QJsonObject push;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // A field that was not given keeps its current value. For example, {"policy": 1} on
            // Wi-Fi stores state 1 and policy 1.
            m_networkState = state.value_or(m_networkState);
            m_policy = policy.value_or(m_policy);
            const SimPhoneIdentity id = m_identity();
            push = QJsonObject{{QStringLiteral("pushType"), kPushState},
                               {QStringLiteral("cmd"), QStringLiteral("mobileDataPolicy")},
                               {QStringLiteral("deviceId"), id.deviceId},
                               {QStringLiteral("networkState"), m_networkState},
                               {QStringLiteral("policy"), m_policy},
                               {QStringLiteral("noxuid"), id.ownerId},
                               {QStringLiteral("deviceType"), id.deviceType}};
        }
        // The cloud's view first: a PC that reacts to the push asks the cloud next.
        if (!m_cloudUrl.isEmpty() && !registerAgain(error))
            return QJsonObject();
        return sendToNamedOrConnected(push, args, error);
    });

    // Claims an address for the phone and announces it: ip must be IPv4 text belonging to this
    // machine, port must be 1..65535, and at least one of them must be given.
    control.add(QStringLiteral("change-network"), [this, registerAgain](const QJsonObject& args, QString* error) {
        const QJsonValue ipValue = args.value(QStringLiteral("ip"));
        const QJsonValue portValue = args.value(QStringLiteral("port"));
        const std::optional<int> port = SimJson::intValue(portValue);
        const QHostAddress address(ipValue.toString());
        const bool ipGiven = !ipValue.isUndefined();
        if ((ipGiven && (!ipValue.isString() || address.protocol() != QAbstractSocket::IPv4Protocol)) ||
            (!portValue.isUndefined() && (!port || *port <= 0 || *port > 65535)) || (!ipGiven && !port)) {
            *error = QStringLiteral("needs \"ip\" (IPv4 text) and/or \"port\" (1..65535)");
            return QJsonObject();
        }
        if (ipGiven && !isLocalAddress(address)) {
            *error = QStringLiteral("\"ip\" must be an address of this machine (127.x.x.x or an interface's)");
            return QJsonObject();
        }
        QString claimedIp;
        int claimedPort = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (ipGiven)
                m_claimedIp = address.toString();
            if (port)
                m_claimedPort = *port;
            // The push carries values that were not claimed from the start address and the HTTP
            // port. For example, only port 9000 with no ip ever claimed sends m_ip and 9000.
            claimedIp = m_claimedIp.isEmpty() ? m_ip : m_claimedIp;
            claimedPort = m_claimedPort > 0 ? m_claimedPort : m_httpPort();
        }
        // Re-registration comes before the push, as in set-network, and its failure stops the
        // command before any PC is told.
        if (!m_cloudUrl.isEmpty() && !registerAgain(error))
            return QJsonObject();
        const QJsonObject push{{QStringLiteral("pushType"), kPushState},
                               {QStringLiteral("cmd"), QStringLiteral("networkChange")},
                               {QStringLiteral("deviceId"), m_identity().deviceId},
                               {QStringLiteral("ip"), claimedIp},
                               {QStringLiteral("port"), claimedPort}};
        return sendToNamedOrConnected(push, args, error);
    });
}
