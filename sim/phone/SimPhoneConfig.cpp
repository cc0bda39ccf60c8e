/*
 * Builds a SimPhoneConfig from the command line in two layers. An optional JSON file named by
 * --config is applied first, then each flag that is present overwrites its field, so flags win.
 * The JSON reader rejects unknown keys and wrongly typed values, and resolves its path-valued keys
 * against the file's own folder. After both layers, parse() checks port ranges, IPv4 addresses and
 * a non-empty device id, and fills in the CA path default. advertisedIp() picks the address the
 * phone claims in its messages.
 */
#include "SimPhoneConfig.h"

#include <cstdio>
#include <functional>
#include <map>

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonObject>

#include "SimJson.h"
#include "SimPeerRuntime.h"

namespace {

// 0 is accepted; the flag help reads it as "free port". Text such as "70000" or "x" returns false
// and leaves *port untouched.
bool toPort(const QString& text, int* port)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 0 || value > 65535)
        return false;
    *port = value;
    return true;
}

// An empty path stays empty so "unset" survives. A relative path resolves against baseDir, e.g.
// "data" in a config under /etc/sim gives /etc/sim/data.
QString absoluteFrom(const QString& baseDir, const QString& path)
{
    if (path.isEmpty() || QDir::isAbsolutePath(path))
        return path;
    return QDir(baseDir).absoluteFilePath(path);
}

bool readConfigFile(const QString& path, SimPhoneConfig* config, QString* error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read config %1: %2").arg(path, file.errorString());
        return false;
    }
    QJsonObject object;
    QString parseError;
    if (!SimJson::parseObject(file.readAll(), &object, &parseError)) {
        *error = QStringLiteral("config %1: %2").arg(path, parseError);
        return false;
    }
    // Paths written in the file are relative to the file's folder, not to the working directory.
    const QString baseDir = QFileInfo(path).absolutePath();
    SimPhoneIdentity& id = config->identity;
    using Setter = std::function<bool(const QJsonValue&)>;
    // Each factory returns a setter bound to one field. The setter reports whether the JSON value
    // had the right type so the loop can name the key, and a value of the wrong type leaves the
    // field unchanged.
    const auto text = [](QString* target) {
        return Setter([target](const QJsonValue& v) {
            const auto s = SimJson::stringValue(v);
            if (s)
                *target = *s;
            return s.has_value();
        });
    };
    const auto number = [](int* target) {
        return Setter([target](const QJsonValue& v) {
            const auto n = SimJson::intValue(v);
            if (n)
                *target = *n;
            return n.has_value();
        });
    };
    // Like text, but the string is first resolved against baseDir through absoluteFrom.
    const auto path_ = [baseDir](QString* target) {
        return Setter([target, baseDir](const QJsonValue& v) {
            const auto s = SimJson::stringValue(v);
            if (s)
                *target = absoluteFrom(baseDir, *s);
            return s.has_value();
        });
    };
    // Keys use the JSON spellings; flags read later may overwrite the same fields.
    const std::map<QString, Setter> setters = {
        {QStringLiteral("deviceId"), text(&id.deviceId)},
        {QStringLiteral("deviceName"), text(&id.deviceName)},
        {QStringLiteral("deviceType"), number(&id.deviceType)},
        {QStringLiteral("ownerId"), number(&id.ownerId)},
        {QStringLiteral("ownerName"), text(&id.ownerName)},
        {QStringLiteral("appVersion"), number(&id.appVersion)},
        {QStringLiteral("storage"), path_(&config->storageRoot)},
        {QStringLiteral("bind"), text(&config->bindAddress)},
        {QStringLiteral("ip"), text(&config->ownIp)},
        {QStringLiteral("httpPort"), number(&config->httpPort)},
        {QStringLiteral("udpPort"), number(&config->udpPort)},
        {QStringLiteral("pcHost"), text(&config->pcHost)},
        {QStringLiteral("pcPort"), number(&config->pcPort)},
        {QStringLiteral("controlPort"), number(&config->controlPort)},
        {QStringLiteral("journal"), path_(&config->journalPath)},
        {QStringLiteral("cloudUrl"), text(&config->cloudUrl)},
        {QStringLiteral("cloudCa"), path_(&config->cloudCaPath)},
    };
    // Stops at the first unknown or mistyped key. Fields set by keys handled before it stay set in
    // *config.
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto setter = setters.find(it.key());
        if (setter == setters.end()) {
            *error = QStringLiteral("config %1: unknown key \"%2\"").arg(path, it.key());
            return false;
        }
        if (!setter->second(it.value())) {
            *error = QStringLiteral("config %1: \"%2\" has the wrong type").arg(path, it.key());
            return false;
        }
    }
    return true;
}

} // namespace

QString SimPhoneConfig::advertisedIp() const
{
    if (!ownIp.isEmpty())
        return ownIp;
    if (QHostAddress(bindAddress) == QHostAddress::AnyIPv4)
        return QStringLiteral("127.0.0.1");
    return bindAddress;
}

bool SimPhoneConfig::parse(const QStringList& arguments, SimPhoneConfig* config, QString* error, bool* exitNow)
{
    *exitNow = false;
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Test peer acting as one phone: LAN messages over UDP and the HTTP "
                                                    "file service over a folder of this machine."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help."));
    const auto option = [](const char* name, const char* description, const char* valueName) {
        return QCommandLineOption(QLatin1String(name), QLatin1String(description), QLatin1String(valueName));
    };
    const QCommandLineOption configFile = option("config", "JSON config file read before the flags.", "file");
    const QCommandLineOption storage = option("storage",
                                              "Storage root (created with its category folders); "
                                              "default: a temporary folder removed at exit.",
                                              "dir");
    const QCommandLineOption deviceId = option("device-id", "Device id.", "id");
    const QCommandLineOption deviceName = option("device-name", "Device name.", "name");
    const QCommandLineOption deviceType = option("device-type", "Device type (2, 3 or 4 for phones).", "n");
    const QCommandLineOption ownerId = option("owner-id", "Owner's user id.", "n");
    const QCommandLineOption ownerName = option("owner-name", "Owner's name.", "name");
    const QCommandLineOption appVersion = option("app-version", "App version code.", "n");
    const QCommandLineOption bind = option("bind", "Address to listen on (default 127.0.0.1).", "addr");
    const QCommandLineOption ip = option("ip", "Address the phone claims in its messages.", "addr");
    const QCommandLineOption httpPort = option("http-port", "File service port (0: free port).", "port");
    const QCommandLineOption udpPort = option("udp-port", "LAN message port (default 59632, 0: free port).", "port");
    const QCommandLineOption pcHost = option("pc-host", "Default address of the PC (default 127.0.0.1).", "addr");
    const QCommandLineOption pcPort = option("pc-port", "PC's LAN message port (default 59631).", "port");
    const QCommandLineOption controlPort = option("control-port", "Control channel port (0: free port).", "port");
    const QCommandLineOption journal = option("journal", "Append what is received to this file.", "file");
    const QCommandLineOption cloudUrl = option("cloud-url", "Register with the cloud peer at this base URL.", "url");
    const QCommandLineOption cloudCa = option("cloud-ca", "CA certificate trusted for an https cloud URL.", "file");
    // A plain switch without a value, unlike the options the helper builds.
    const QCommandLineOption stdinEof(QStringLiteral("exit-on-stdin-eof"), QStringLiteral("Stop when stdin closes."));
    const QCommandLineOption demo = option("make-demo-data", "Fill this folder with demo content and exit.", "dir");
    parser.addOptions({help,      configFile,  storage, deviceId, deviceName, deviceType, ownerId,
                       ownerName, appVersion,  bind,    ip,       httpPort,   udpPort,    pcHost,
                       pcPort,    controlPort, journal, cloudUrl, cloudCa,    stdinEof,   demo});
    // Parse errors and --help go through the shared helper. When it sets *exitNow, nothing is read
    // or checked and true is returned.
    if (!SimPeerRuntime::parseArguments(parser, help, arguments, error, exitNow))
        return false;
    if (*exitNow)
        return true;
    // The file is read before the flags below so that they override its values.
    if (parser.isSet(configFile) && !readConfigFile(parser.value(configFile), config, error))
        return false;

    // Unlike portFlag there is no range check: device type, owner id and app version take any int.
    const auto intFlag = [&](const QCommandLineOption& o, int* target) {
        if (!parser.isSet(o))
            return true;
        bool ok = false;
        const int value = parser.value(o).toInt(&ok);
        if (!ok)
            *error = QStringLiteral("--%1 needs a number").arg(o.names().constFirst());
        else
            *target = value;
        return ok;
    };
    // An absent flag keeps the value from the defaults or the config file.
    const auto portFlag = [&](const QCommandLineOption& o, int* target) {
        if (parser.isSet(o) && !toPort(parser.value(o), target)) {
            *error = QStringLiteral("--%1 needs a port number 0..65535").arg(o.names().constFirst());
            return false;
        }
        return true;
    };
    const auto textFlag = [&](const QCommandLineOption& o, QString* target) {
        if (parser.isSet(o))
            *target = parser.value(o);
    };
    SimPhoneIdentity& id = config->identity;
    // Flag paths (storage, journal, cloud CA) are stored as given, not made absolute as
    // config-file paths are.
    textFlag(storage, &config->storageRoot);
    textFlag(deviceId, &id.deviceId);
    textFlag(deviceName, &id.deviceName);
    textFlag(ownerName, &id.ownerName);
    textFlag(bind, &config->bindAddress);
    textFlag(ip, &config->ownIp);
    textFlag(pcHost, &config->pcHost);
    textFlag(journal, &config->journalPath);
    textFlag(cloudUrl, &config->cloudUrl);
    textFlag(cloudCa, &config->cloudCaPath);
    textFlag(demo, &config->demoDataDir);
    // Set by flag only; the config file has no key for it.
    config->stopOnStdinEof = parser.isSet(stdinEof);
    // Short-circuits: *error holds the first bad flag's message, and later numeric flags are not
    // applied.
    if (!intFlag(deviceType, &id.deviceType) || !intFlag(ownerId, &id.ownerId) ||
        !intFlag(appVersion, &id.appVersion) || !portFlag(httpPort, &config->httpPort) ||
        !portFlag(udpPort, &config->udpPort) || !portFlag(pcPort, &config->pcPort) ||
        !portFlag(controlPort, &config->controlPort))
        return false;
    // Still needed after portFlag, because the file's port keys go through number(), which accepts
    // any integer.
    for (int port : {config->httpPort, config->udpPort, config->pcPort, config->controlPort}) {
        if (port < 0 || port > 65535) {
            *error = QStringLiteral("port %1 out of range").arg(port);
            return false;
        }
    }
    // Host names and IPv6 text fail this check, so e.g. "localhost" is rejected; only dotted IPv4
    // passes.
    if (QHostAddress(config->bindAddress).protocol() != QAbstractSocket::IPv4Protocol) {
        *error = QStringLiteral("--bind needs an IPv4 address");
        return false;
    }
    if (QHostAddress(config->pcHost).protocol() != QAbstractSocket::IPv4Protocol) {
        *error = QStringLiteral("--pc-host needs an IPv4 address");
        return false;
    }
    // Catches an empty id given by either layer, e.g. "deviceId": "" or --device-id "".
    if (id.deviceId.isEmpty()) {
        *error = QStringLiteral("the device id must not be empty");
        return false;
    }
    // Applied after both layers so the built-in CA path only fills a value neither layer set.
    if (config->cloudCaPath.isEmpty())
        config->cloudCaPath = QStringLiteral(NOXDISK_DEV_CA_CERT_PATH);
    return true;
}
