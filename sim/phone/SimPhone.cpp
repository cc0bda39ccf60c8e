/*
 * Builds one simulated phone from its config. start() opens the journal, prepares storage, creates
 * the file service, the UDP endpoint and the push link, starts them, and registers with the cloud
 * when a URL is set; stop() takes them down in two passes. The file service holds the identity and
 * port, and the UDP messages, the push link and the registration read them through m_files.
 * Control commands change the UDP sending, the file service, the identity and the registration
 * while the phone runs. registerWithCloud() and status() share the registration state under a
 * mutex that covers the whole file.
 */
#include "SimPhone.h"

#include <mutex>

#include <QJsonArray>

#include "SimJson.h"
#include "SimLanMessage.h"
#include "SimPhoneCloudLink.h"

namespace {
// A single mutex for every SimPhone in the process. It guards m_registered and
// m_registrationError, which registerWithCloud() writes and status() reads.
std::mutex g_registrationMutex;
}

SimPhone::SimPhone(const SimPhoneConfig& config) : m_config(config), m_control(&m_journal) {}

bool SimPhone::start(QString* error)
{
    // The journal opens first, so every service created below writes into an open file. Without a
    // path, nothing is journaled.
    if (!m_config.journalPath.isEmpty() && !m_journal.open(m_config.journalPath, error))
        return false;
    QString root = m_config.storageRoot;
    if (root.isEmpty()) {
        // With no storage root a temporary folder is used; m_temporaryStorage owns it, and stop()
        // removes it.
        m_temporaryStorage = std::make_unique<QTemporaryDir>();
        if (!m_temporaryStorage->isValid()) {
            *error = QStringLiteral("cannot create a temporary storage folder");
            return false;
        }
        root = m_temporaryStorage->path();
    }
    m_storage = std::make_unique<SimPhoneStorage>(root);
    if (!m_storage->prepare(error))
        return false;
    m_files = std::make_unique<SimPhoneFileService>(&m_journal, m_storage.get(), m_config.identity);
    m_udp = std::make_unique<SimPhoneUdp>(&m_journal, m_config.advertisedIp(), m_config.pcPort);
    // The lambdas read identity and port through m_files each time they run, so the push link sees
    // later identity changes; m_files must exist whenever they are called.
    m_pushLink = std::make_unique<SimPhonePushLink>(
        &m_journal, [this] { return m_files->identity(); }, m_config.advertisedIp(), [this] { return m_files->port(); },
        m_config.cloudUrl, m_config.cloudCaPath);
    // Commands are added before the control listener starts, so no request can reach a command
    // that is not there yet.
    addControlCommands();
    // A failure returns at once and leaves earlier parts running. stop() copes with this because
    // it checks each pointer before use.
    if (!m_files->start(m_config.bindAddress, m_config.httpPort, error) ||
        !m_udp->start(m_config.bindAddress, m_config.udpPort, error) || !m_control.start(m_config.controlPort, error))
        return false;
    if (!m_pushLink->start(error))
        return false;
    // Registration runs only after every listener has started, and only when a cloud URL is set.
    if (!m_config.cloudUrl.isEmpty() && !registerWithCloud(error))
        return false;
    return true;
}

void SimPhone::stop()
{
    // Every listener first stops accepting, and only the second pass waits, so no service is still
    // taking new work while another is being waited for.
    m_control.shutdown();
    if (m_pushLink)
        m_pushLink->shutdown();
    if (m_files)
        m_files->shutdown();
    if (m_udp)
        m_udp->stop();
    // Before waiting for the HTTP workers: the wait may be cut short by the process end.
    if (m_temporaryStorage)
        m_temporaryStorage->remove();
    // m_control is a member and always exists; the other parts may be null after an early failure
    // in start().
    m_control.stop();
    if (m_files)
        m_files->stop();
    if (m_pushLink)
        m_pushLink->stop();
}

std::vector<std::pair<QString, int>> SimPhone::ports() const
{
    // Dereferences m_files and m_udp, so it is only valid after start() has created them.
    return {{QStringLiteral("http"), m_files->port()},
            {QStringLiteral("udp"), m_udp->port()},
            {QStringLiteral("control"), m_control.port()}};
}

bool SimPhone::registerWithCloud(QString* error)
{
    // The lock is held across the network call, so status() waits while a registration is in
    // progress.
    std::lock_guard<std::mutex> lock(g_registrationMutex);
    QJsonObject registration =
        SimPhoneCloudLink::registration(m_files->identity(), m_config.advertisedIp(), m_files->port());
    // The object is passed by pointer before it is sent, so the push link can change what goes
    // out.
    m_pushLink->completeRegistration(&registration);
    m_registered = SimPhoneCloudLink::registerPhone(m_config.cloudUrl, m_config.cloudCaPath, registration, error);
    // A success clears any earlier error. error must not be null, because it is read back here.
    m_registrationError = m_registered ? QString() : *error;
    return m_registered;
}

void SimPhone::addControlCommands()
{
    // Each handler returns its answer and reports failure through error; commands with nothing to
    // report return an empty object.
    m_control.add(QStringLiteral("status"), [this](const QJsonObject&, QString*) { return status(); });
    m_control.add(QStringLiteral("send-udp"),
                  [this](const QJsonObject& args, QString* error) { return sendUdp(args, error); });
    m_control.add(QStringLiteral("stop-acking"), [this](const QJsonObject&, QString*) {
        m_udp->setAcking(false);
        return QJsonObject();
    });
    m_control.add(QStringLiteral("start-acking"), [this](const QJsonObject&, QString*) {
        m_udp->setAcking(true);
        return QJsonObject();
    });
    m_control.add(QStringLiteral("set-copy-rate"), [this](const QJsonObject& args, QString* error) {
        // Only an integral JSON number passes: 1.5 or "100" fail, and 0 is allowed.
        const std::optional<qint64> rate = SimJson::int64Value(args.value(QStringLiteral("bytesPerSecond")));
        if (!rate || *rate < 0) {
            *error = QStringLiteral("\"bytesPerSecond\" (int >= 0) is required");
            return QJsonObject();
        }
        m_files->setCopyRate(*rate);
        return QJsonObject();
    });
    m_control.add(QStringLiteral("set-endpoint"), [this](const QJsonObject& args, QString* error) {
        m_files->setBehaviour(args, error);
        return QJsonObject();
    });
    m_control.add(QStringLiteral("set-transfer"), [this](const QJsonObject& args, QString* error) {
        m_files->transfers().setSwitches(args, error);
        return QJsonObject();
    });
    m_control.add(QStringLiteral("set-identity"),
                  [this](const QJsonObject& args, QString* error) { return setIdentity(args, error); });
    // Without a cloud URL the command fails. Otherwise the result is not returned, and shows only
    // in error and in status().
    m_control.add(QStringLiteral("register"), [this](const QJsonObject&, QString* error) {
        if (m_config.cloudUrl.isEmpty())
            *error = QStringLiteral("the phone was started without --cloud-url");
        else
            registerWithCloud(error);
        return QJsonObject();
    });
    m_pushLink->addControlCommands(m_control, [this](QString* error) { return registerWithCloud(error); });
    m_control.add(QStringLiteral("reset"), [this](const QJsonObject&, QString*) {
        m_files->reset();
        m_udp->reset();
        // The push link gets the same registration routine that the other commands use.
        m_pushLink->reset([this](QString* error) { return registerWithCloud(error); });
        return QJsonObject();
    });
}

QJsonObject SimPhone::status() const
{
    const SimPhoneIdentity id = m_files->identity();
    QJsonObject ports;
    for (const auto& [key, port] : this->ports())
        ports.insert(key, port);
    QJsonArray categories;
    for (int category : m_storage->categories())
        categories.append(category);
    // Keys inserted below replace any keys of the same name in the file service's status.
    QJsonObject answer = m_files->status();
    answer.insert(QStringLiteral("identity"), QJsonObject{
                                                  {QStringLiteral("deviceId"), id.deviceId},
                                                  {QStringLiteral("deviceName"), id.deviceName},
                                                  {QStringLiteral("deviceType"), id.deviceType},
                                                  {QStringLiteral("ownerId"), id.ownerId},
                                                  {QStringLiteral("ownerName"), id.ownerName},
                                                  {QStringLiteral("appVersion"), id.appVersion},
                                              });
    answer.insert(QStringLiteral("ip"), m_config.advertisedIp());
    answer.insert(QStringLiteral("ports"), ports);
    answer.insert(QStringLiteral("storage"), m_storage->root());
    answer.insert(QStringLiteral("categories"), categories);
    answer.insert(QStringLiteral("acking"), m_udp->acking());
    answer.insert(QStringLiteral("acksSent"), m_udp->acksSent());
    answer.insert(QStringLiteral("pendingAcks"), QJsonArray::fromStringList(m_udp->pendingAcks()));
    answer.insert(QStringLiteral("relay"), m_pushLink->status());
    // The lock is taken last, and only for the two registration fields.
    std::lock_guard<std::mutex> lock(g_registrationMutex);
    answer.insert(QStringLiteral("registered"), m_registered);
    if (!m_registrationError.isEmpty())
        answer.insert(QStringLiteral("registrationError"), m_registrationError);
    return answer;
}

QJsonObject SimPhone::sendUdp(const QJsonObject& args, QString* error)
{
    // A missing or non-string "host" falls back to pcHost, and "toPort" falls back to pcPort
    // unless it is an integer.
    const QString host = args.value(QStringLiteral("host")).toString(m_config.pcHost);
    const int port = SimJson::intValue(args.value(QStringLiteral("toPort"))).value_or(m_config.pcPort);
    QByteArray datagram;
    int type = -1;
    // A raw datagram is sent as the UTF-8 bytes of the string, unchanged, and type stays -1.
    if (args.contains(QStringLiteral("raw"))) {
        const std::optional<QString> raw = SimJson::stringValue(args.value(QStringLiteral("raw")));
        if (!raw) {
            *error = QStringLiteral("\"raw\" must be a string");
            return {};
        }
        datagram = raw->toUtf8();
    } else {
        const std::optional<int> requestedType = SimJson::intValue(args.value(QStringLiteral("type")));
        if (!requestedType || *requestedType < 0) {
            *error = QStringLiteral("\"type\" (int >= 0) or \"raw\" (string) is required");
            return {};
        }
        type = *requestedType;
        const SimPhoneIdentity id = m_files->identity();
        SimLanMessage::PhonePayload payload;
        // Each payload field falls back to the current identity or to the file port when it is
        // missing or of the wrong type.
        payload.usrId = SimJson::intValue(args.value(QStringLiteral("usrId"))).value_or(id.ownerId);
        payload.ownerName = args.value(QStringLiteral("ownerName")).toString(id.ownerName);
        payload.deviceType = SimJson::intValue(args.value(QStringLiteral("deviceType"))).value_or(id.deviceType);
        payload.port = args.value(QStringLiteral("port")).toString(QString::number(m_files->port()));
        payload.content = args.value(QStringLiteral("content")).toString(QStringLiteral("kong"));
        const int msgNum = SimJson::intValue(args.value(QStringLiteral("msgNum"))).value_or(0);
        const QString fromIp = args.value(QStringLiteral("fromIp")).toString(m_config.advertisedIp());
        const QString toIp = args.value(QStringLiteral("toIp")).toString(host);
        QJsonObject message = SimLanMessage::phoneMessage(type, msgNum, fromIp, toIp, payload);
        // For type 0 the whole message is rebuilt, and a missing or non-numeric "ackToType"
        // becomes 0 through toInt().
        if (type == SimLanMessage::kAck) {
            // The phone acknowledging by hand: envelope and "AckToType" only.
            message = QJsonObject{{QStringLiteral("Version"), SimLanMessage::kProtocolVersion},
                                  {QStringLiteral("MsgType"), 0},
                                  {QStringLiteral("MsgNum"), msgNum},
                                  {QStringLiteral("FromIp"), fromIp},
                                  {QStringLiteral("ToIp"), toIp},
                                  {QStringLiteral("AckToType"), args.value(QStringLiteral("ackToType")).toInt()}};
        }
        // Any JSON value is inserted as given, such as "1" or 2.5. "omit" runs after this, so
        // {"omit":["Version"]} removes the key even when a version was set.
        if (args.contains(QStringLiteral("version")))
            message.insert(QStringLiteral("Version"), args.value(QStringLiteral("version")));
        for (const QJsonValue& key : args.value(QStringLiteral("omit")).toArray())
            message.remove(key.toString());
        datagram = SimJson::compact(message);
    }
    // A raw send keeps type -1, which needsAck() accepts, so only typed messages of types 0 and 1
    // are refused here.
    const bool retransmit = args.value(QStringLiteral("retransmit")).toBool(false);
    if (retransmit && !SimLanMessage::needsAck(type)) {
        *error = QStringLiteral("\"retransmit\" needs a type that is acknowledged");
        return {};
    }
    if (retransmit) {
        m_udp->sendUntilAcked(datagram, host, port);
    } else if (!m_udp->send(datagram, host, port, error)) {
        return {};
    }
    // The answer echoes the bytes that were sent as text, together with the host and port that
    // were actually used.
    return QJsonObject{{QStringLiteral("datagram"), QString::fromUtf8(datagram)},
                       {QStringLiteral("host"), host},
                       {QStringLiteral("toPort"), port}};
}

QJsonObject SimPhone::setIdentity(const QJsonObject& args, QString* error)
{
    SimPhoneIdentity id = m_files->identity();
    // Changes go only into the local copy, and a bad key returns before setIdentity(). So
    // {"deviceName":"x","ownerId":"7"} changes nothing, because "7" is a string.
    for (auto it = args.begin(); it != args.end(); ++it) {
        const QString& key = it.key();
        const std::optional<QString> text = SimJson::stringValue(it.value());
        const std::optional<int> number = SimJson::intValue(it.value());
        // An empty deviceId is refused; the other string fields may be empty.
        if (key == QLatin1String("deviceId") && text && !text->isEmpty())
            id.deviceId = *text;
        else if (key == QLatin1String("deviceName") && text)
            id.deviceName = *text;
        else if (key == QLatin1String("ownerName") && text)
            id.ownerName = *text;
        else if (key == QLatin1String("deviceType") && number)
            id.deviceType = *number;
        else if (key == QLatin1String("ownerId") && number)
            id.ownerId = *number;
        else if (key == QLatin1String("appVersion") && number)
            id.appVersion = *number;
        else {
            *error = QStringLiteral("\"%1\" is not an identity field of the right type").arg(key);
            return {};
        }
    }
    // An empty args object writes the identity back unchanged.
    m_files->setIdentity(id);
    return {};
}
