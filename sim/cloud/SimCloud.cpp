/*
 * Parses the command line into a SimCloudConfig, then runs a SimCloud that shares one journal and
 * one state among an HTTPS API server, a plain web server, a push queue, switches and a control
 * channel. start opens the journal, loads the users, registers every route and control command,
 * and only then starts listening. stop tells every part to shut down before stopping any server.
 * Control commands let a test read status, users and phones, set the advertised versions, or reset
 * the state.
 */
#include "SimCloud.h"

#include <cstdio>

#include <QCommandLineParser>
#include <QJsonArray>

#include "SimCloudRoutes.h"
#include "SimJson.h"
#include "SimPeerRuntime.h"

// Returns false with *error set on bad input. Returns true with *exitNow set when SimPeerRuntime
// says to stop, for example after showing help. Options that are not given leave the incoming
// config's values as they are.
bool SimCloudConfig::parse(const QStringList& arguments, SimCloudConfig* config, QString* error, bool* exitNow)
{
    *exitNow = false;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Test peer acting as the maker's servers: account server and relay "
                                                    "over HTTPS, web server over HTTP."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    // Builds an option that takes a value.
    const auto option = [](const char* name, const char* description, const char* valueName) {
        return QCommandLineOption(QLatin1String(name), QLatin1String(description), QLatin1String(valueName));
    };
    const QCommandLineOption bind = option("bind", "Address to listen on (default 127.0.0.1).", "addr");
    const QCommandLineOption httpsPort = option("https-port", "Account server and relay port (0: free port).", "port");
    const QCommandLineOption webPort = option("web-port", "Web server port (0: free port).", "port");
    const QCommandLineOption controlPort = option("control-port", "Control channel port (0: free port).", "port");
    const QCommandLineOption cert = option("cert", "Server certificate (PEM); default: the development one.", "file");
    const QCommandLineOption key = option("key", "Server private key (PEM); default: the development one.", "file");
    const QCommandLineOption users = option("users", "JSON seed file with the users.", "file");
    const QCommandLineOption journal = option("journal", "Append what is received to this file.", "file");
    const QCommandLineOption pushHold =
        option("push-hold-ms", "Longest wait of a PC's push fetch (default 20000).", "ms");
    // A bare flag that takes no value.
    const QCommandLineOption stdinEof(QStringLiteral("exit-on-stdin-eof"), QStringLiteral("Stop when stdin closes."));
    parser.addOptions({help, bind, httpsPort, webPort, controlPort, cert, key, users, journal, pushHold, stdinEof});
    // Parsing, help and unknown-option errors are handled here; when *exitNow comes back true,
    // nothing else is read.
    if (!SimPeerRuntime::parseArguments(parser, help, arguments, error, exitNow))
        return false;
    if (*exitNow)
        return true;
    // An absent option returns true and leaves the target untouched, and 0 is allowed. Example:
    // --web-port 70000 fails with "--web-port needs a port number 0..65535", because
    // names().constFirst() is "web-port".
    const auto portFlag = [&](const QCommandLineOption& o, int* target) {
        if (!parser.isSet(o))
            return true;
        bool ok = false;
        const int value = parser.value(o).toInt(&ok);
        if (!ok || value < 0 || value > 65535) {
            *error = QStringLiteral("--%1 needs a port number 0..65535").arg(o.names().constFirst());
            return false;
        }
        *target = value;
        return true;
    };
    // The || chain stops at the first bad port, so the ports after it are not parsed.
    if (!portFlag(httpsPort, &config->httpsPort) || !portFlag(webPort, &config->webPort) ||
        !portFlag(controlPort, &config->controlPort))
        return false;
    if (parser.isSet(bind))
        config->bindAddress = parser.value(bind);
    if (parser.isSet(cert))
        config->certPath = parser.value(cert);
    if (parser.isSet(key))
        config->keyPath = parser.value(key);
    if (parser.isSet(users))
        config->usersPath = parser.value(users);
    if (parser.isSet(journal))
        config->journalPath = parser.value(journal);
    if (parser.isSet(pushHold)) {
        bool ok = false;
        config->pushHoldMs = parser.value(pushHold).toInt(&ok);
        if (!ok || config->pushHoldMs < 0 || config->pushHoldMs > SimCloudPushQueue::kMaxHoldMs) {
            *error = QStringLiteral("--push-hold-ms needs 0..%1").arg(SimCloudPushQueue::kMaxHoldMs);
            return false;
        }
    }
    // A missing flag sets false, whatever the config held before.
    config->stopOnStdinEof = parser.isSet(stdinEof);
    return true;
}

namespace {
// Each push fetch holds a worker for up to the hold time, so at most 64 fetches and ordinary
// requests share the API server at once.
constexpr int kApiWorkerThreads = 64;
} // namespace

// The push queue, both servers and the control channel get the journal's address here; start opens
// the journal later.
SimCloud::SimCloud(const SimCloudConfig& config)
    : m_config(config), m_pushes(&m_journal, config.pushHoldMs), m_api(QStringLiteral("api"), &m_journal),
      m_web(QStringLiteral("web"), &m_journal), m_control(&m_journal)
{
}

bool SimCloud::start(QString* error)
{
    // An empty path means no journal or no seed file. Either failure returns before any server
    // starts.
    if (!m_config.journalPath.isEmpty() && !m_journal.open(m_config.journalPath, error))
        return false;
    if (!m_config.usersPath.isEmpty() && !m_state.loadUsers(m_config.usersPath, error))
        return false;
    // The first journal entry lists the ids of the loaded users.
    QJsonArray ids;
    for (const SimCloudState::User& user : m_state.users())
        ids.append(user.id);
    m_journal.append(QJsonObject{{QStringLiteral("transport"), QStringLiteral("event")},
                                 {QStringLiteral("event"), QStringLiteral("usersLoaded")},
                                 {QStringLiteral("ids"), ids}});

    // Only the API server uses TLS; the web server stays on plain HTTP.
    m_api.enableTls(m_config.certPath, m_config.keyPath);
    // Every PC's push fetch holds a worker for up to the hold time.
    m_api.setWorkerThreads(kApiWorkerThreads);
    // Device routes and the phone push route are registered on both servers.
    SimCloudRoutes::addDeviceRoutes(m_api, m_state);
    SimCloudRoutes::addDeviceRoutes(m_web, m_state);
    SimCloudRoutes::addWebRoutes(m_web, m_state);
    SimCloudRoutes::addAccountRoutes(m_api, m_state, m_switches, m_journal);
    SimCloudRoutes::addReportRoutes(m_api, m_state, m_switches);
    SimCloudRoutes::addUpdateRoutes(m_api, m_state, m_switches, m_control);
    SimCloudRoutes::addRecordRoutes(m_api, m_journal, m_switches, m_control);
    SimCloudRoutes::addPushRoutes(m_api, m_state, m_switches, m_pushes);
    SimCloudRoutes::addRelayRoutes(m_api, m_state, m_switches, m_journal);
    SimCloudRoutes::addPhonePushRoute(m_api, m_pushes);
    SimCloudRoutes::addPhonePushRoute(m_web, m_pushes);
    m_pushes.addControlCommands(m_control);
    addControlCommands();
    // && stops at the first server that fails to start, so later ones never start and *error holds
    // that first failure.
    return m_api.start(m_config.bindAddress, m_config.httpsPort, error) &&
           m_web.start(m_config.bindAddress, m_config.webPort, error) && m_control.start(m_config.controlPort, error);
}

void SimCloud::stop()
{
    // Every part is shut down before any is stopped. The push queue releases held fetches first,
    // so the workers can finish before the servers stop.
    m_switches.shutdown();
    m_pushes.shutdown(); // held fetches must not keep the workers from ending
    m_control.shutdown();
    m_web.shutdown();
    m_api.shutdown();
    m_control.stop();
    m_web.stop();
    m_api.stop();
}

std::vector<std::pair<QString, int>> SimCloud::ports() const
{
    return {{QStringLiteral("https"), m_api.port()},
            {QStringLiteral("web"), m_web.port()},
            {QStringLiteral("control"), m_control.port()}};
}

void SimCloud::addControlCommands()
{
    m_control.add(QStringLiteral("status"), [this](const QJsonObject&, QString*) { return status(); });
    m_control.add(QStringLiteral("users"), [this](const QJsonObject&, QString*) {
        QJsonArray users;
        for (const SimCloudState::User& user : m_state.users())
            users.append(SimCloudState::toJson(user));
        return QJsonObject{{QStringLiteral("users"), users}};
    });
    m_control.add(QStringLiteral("phones"), [this](const QJsonObject& args, QString*) {
        // When "uid" is absent or not read as an int, all phones are listed.
        const std::optional<int> uid = SimJson::intValue(args.value(QStringLiteral("uid")));
        return QJsonObject{{QStringLiteral("phones"), uid ? m_state.phonesOf(*uid) : m_state.phones()}};
    });
    m_control.add(QStringLiteral("set-version"),
                  [this](const QJsonObject& args, QString* error) { return setVersion(args, error); });
    m_switches.addControlCommands(m_control);
    // Returns an empty object to report success.
    m_control.add(QStringLiteral("reset"), [this](const QJsonObject&, QString*) {
        m_state.reset();
        m_switches.reset();
        m_pushes.reset();
        return QJsonObject();
    });
}

QJsonObject SimCloud::setVersion(const QJsonObject& args, QString* error)
{
    // "channel" defaults to "both". Example: {"channel":"test","versionCode":5} sets code 5 on
    // Test only, keeps its name and clears raw.
    const QString channel = args.value(QStringLiteral("channel")).toString(QStringLiteral("both"));
    QList<SimCloudState::Channel> channels;
    if (channel == QLatin1String("release") || channel == QLatin1String("both"))
        channels.append(SimCloudState::Channel::Release);
    if (channel == QLatin1String("test") || channel == QLatin1String("both"))
        channels.append(SimCloudState::Channel::Test);
    if (channels.isEmpty()) {
        *error = QStringLiteral("\"channel\" must be \"release\", \"test\" or \"both\"");
        return {};
    }
    const QJsonValue code = args.value(QStringLiteral("versionCode"));
    const QJsonValue name = args.value(QStringLiteral("versionName"));
    const QJsonValue raw = args.value(QStringLiteral("raw"));
    // All arguments are checked before any channel changes, so a bad one leaves both versions
    // untouched.
    if ((!code.isUndefined() && !SimJson::intValue(code)) || (!name.isUndefined() && !name.isString()) ||
        (!raw.isUndefined() && !raw.isString())) {
        *error = QStringLiteral("\"versionCode\" is an int, \"versionName\" and \"raw\" are strings");
        return {};
    }
    for (SimCloudState::Channel target : channels) {
        SimCloudState::Version version = m_state.version(target);
        if (!code.isUndefined())
            version.code = code.toInt();
        if (!name.isUndefined())
            version.name = name.toString();
        // Unlike code and name, raw is cleared to a null string when it is absent.
        version.raw = raw.isUndefined() ? QString() : raw.toString();
        m_state.setVersion(target, version);
    }
    // An empty object means success; on failure the caller sees *error set.
    return {};
}

QJsonObject SimCloud::status() const
{
    QJsonObject ports;
    for (const auto& [key, port] : this->ports())
        ports.insert(key, port);
    const auto versionJson = [this](SimCloudState::Channel channel) {
        const SimCloudState::Version version = m_state.version(channel);
        QJsonObject object{{QStringLiteral("versionCode"), version.code},
                           {QStringLiteral("versionName"), version.name}};
        // raw is reported only when it is not null, so it is omitted after a set that gave no raw.
        if (!version.raw.isNull())
            object.insert(QStringLiteral("raw"), version.raw);
        return object;
    };
    return QJsonObject{
        {QStringLiteral("ports"), ports},
        {QStringLiteral("users"), m_state.users().size()},
        {QStringLiteral("phones"), m_state.phones()},
        {QStringLiteral("release"), versionJson(SimCloudState::Channel::Release)},
        {QStringLiteral("test"), versionJson(SimCloudState::Channel::Test)},
    };
}
