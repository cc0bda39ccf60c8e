/*
 * Puts a switch in front of each wrapped route handler so tests can make an endpoint answer with a
 * fixed result, a chosen JSON body or an HTML page, or answer late. wrap() and wrapStream() record
 * the path and return a handler that reads the switch table under the shared mutex; only Normal
 * mode falls through to the real handler. set() checks the control arguments and stores a Switch
 * by path. shutdown() wakes every delayed request.
 */
#include "SimCloudSwitches.h"

#include <chrono>
#include <optional>

#include <QJsonArray>
#include <QJsonDocument>

#include <httplib.h>

#include "SimControlChannel.h"
#include "SimJson.h"

namespace {

using Mode = SimCloudSwitches::Switch::Mode;

// Maps each mode's control-command spelling to its enum; set() looks names up here and status()
// reverses it through modeName().
const std::map<QString, Mode>& modeNames()
{
    static const std::map<QString, Mode> names = {
        {QStringLiteral("normal"), Mode::Normal},
        {QStringLiteral("result"), Mode::Result},
        {QStringLiteral("json"), Mode::Json},
        {QStringLiteral("garbage"), Mode::Garbage},
    };
    return names;
}

QString modeName(Mode mode)
{
    for (const auto& [name, value] : modeNames()) {
        if (value == mode)
            return name;
    }
    return QString();
}

} // namespace

SimHttpService::Handler SimCloudSwitches::wrap(const std::string& path, SimHttpService::Handler handler)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recording the path is what makes it a valid target for set(), which refuses paths never
        // wrapped.
        m_paths.insert(path);
    }
    return [this, path, handler](const httplib::Request& request, httplib::Response& response) {
        if (!applySwitch(path, response))
            handler(request, response);
    };
}

SimHttpService::StreamHandler SimCloudSwitches::wrapStream(const std::string& path,
                                                           SimHttpService::StreamHandler handler)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paths.insert(path);
    }
    return [this, path, handler](const httplib::Request& request, httplib::Response& response,
                                 const httplib::ContentReader& reader) {
        if (!applySwitch(path, response))
            handler(request, response, reader);
    };
}

bool SimCloudSwitches::applySwitch(const std::string& path, httplib::Response& response) const
{
    // Copied out under the lock, so the delay and the reply run without holding the mutex.
    const Switch setting = switchFor(path);
    // The delay comes before the mode is applied, so a Normal switch with a delay slows the real
    // answer; when shutdown() cuts the wait short, the request ends here without the endpoint's
    // handler.
    if (setting.delayMs > 0 && !sleep(setting.delayMs))
        return true;
    switch (setting.mode) {
    case Mode::Result:
        // The switch's status field is not used in Result mode.
        SimHttp::replyJson(response, QJsonObject{{QStringLiteral("result"), setting.result}});
        return true;
    case Mode::Json:
        response.status = setting.status;
        response.set_content(setting.body.toStdString(), "application/json;charset=UTF-8");
        return true;
    case Mode::Garbage:
        response.status = setting.status;
        // Garbage keeps the configured status, which is 200 unless set, so a client can get HTML
        // on a success status.
        response.set_content("<html><body>502 Bad Gateway</body></html>", "text/html");
        return true;
    case Mode::Normal:
        break;
    }
    return false;
}

SimCloudSwitches::Switch SimCloudSwitches::switchFor(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The lookup order is the path's own switch, then "*", then a default Normal switch that lets
    // the handler run unchanged.
    auto found = m_switches.find(path);
    if (found == m_switches.end())
        found = m_switches.find("*");
    return found == m_switches.end() ? Switch() : found->second;
}

bool SimCloudSwitches::sleep(int ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // With a predicate, wait_for releases the mutex while waiting and returns the predicate's
    // value. So this yields true after the full delay and false once m_stopping is set, at once if
    // it already was.
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stopping; });
}

void SimCloudSwitches::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag is set under the lock so that a sleeper cannot check it and then start waiting
        // between the store and the notify.
        m_stopping = true;
    }
    m_wake.notify_all();
}

bool SimCloudSwitches::set(const QJsonObject& args, QString* error)
{
    const std::optional<QString> path = SimJson::stringValue(args.value(QStringLiteral("path")));
    Switch setting;
    // A missing "mode" means "normal"; a Normal switch stored for a path still masks a "*" switch
    // for that path.
    const QString mode = args.value(QStringLiteral("mode")).toString(QStringLiteral("normal"));
    const auto found = modeNames().find(mode);
    if (found == modeNames().end()) {
        *error = QStringLiteral("unknown mode \"%1\"").arg(mode);
        return false;
    }
    setting.mode = found->second;
    const QJsonValue result = args.value(QStringLiteral("result"));
    if (setting.mode == Mode::Json) {
        const QJsonValue body = args.value(QStringLiteral("body"));
        if (!body.isObject() && !body.isArray()) {
            *error = QStringLiteral("mode \"json\" needs a \"body\" object or array");
            return false;
        }
        // Stored as compact JSON text so applySwitch sends it unchanged; a string or number body
        // was refused above.
        setting.body = body.isObject() ? QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact)
                                       : QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    }
    const QJsonValue status = args.value(QStringLiteral("status"));
    const QJsonValue delayMs = args.value(QStringLiteral("delayMs"));
    if (setting.mode == Mode::Result) {
        if (!SimJson::intValue(result)) {
            *error = QStringLiteral("mode \"result\" needs an integer \"result\"");
            return false;
        }
        setting.result = result.toInt();
    }
    if (!status.isUndefined()) {
        const std::optional<int> value = SimJson::intValue(status);
        // Example: 502 passes, while 99 and 600 are refused.
        if (!value || *value < 100 || *value > 599) {
            *error = QStringLiteral("\"status\" must be an HTTP status");
            return false;
        }
        setting.status = *value;
    }
    if (!delayMs.isUndefined()) {
        const std::optional<int> value = SimJson::intValue(delayMs);
        if (!value || *value < 0 || *value > kMaxDelayMs) {
            *error = QStringLiteral("\"delayMs\" must be 0..%1").arg(kMaxDelayMs);
            return false;
        }
        setting.delayMs = *value;
    }
    // Every argument is checked before this point, so a failed call changes no switch; the path
    // check needs the lock because wrap() also writes m_paths.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!path || (*path != QLatin1String("*") && m_paths.count(path->toStdString()) == 0)) {
        *error = QStringLiteral("\"path\" must be \"*\" or one of the endpoints");
        return false;
    }
    // Setting "*" first drops every per-path switch. Example: "*" in garbage mode, then the
    // permission path set to normal, leaves only that endpoint answering normally.
    if (*path == QLatin1String("*"))
        m_switches.clear();
    m_switches[path->toStdString()] = setting;
    return true;
}

void SimCloudSwitches::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_switches.clear();
}

QJsonObject SimCloudSwitches::status() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonObject switches;
    for (const auto& [path, setting] : m_switches) {
        switches.insert(QString::fromStdString(path),
                        QJsonObject{{QStringLiteral("mode"), modeName(setting.mode)},
                                    {QStringLiteral("result"), setting.result},
                                    {QStringLiteral("body"), QString::fromUtf8(setting.body)},
                                    {QStringLiteral("status"), setting.status},
                                    {QStringLiteral("delayMs"), setting.delayMs}});
    }
    QJsonArray endpoints;
    for (const std::string& path : m_paths)
        endpoints.append(QString::fromStdString(path));
    return QJsonObject{{QStringLiteral("switches"), switches}, {QStringLiteral("endpoints"), endpoints}};
}

void SimCloudSwitches::addControlCommands(SimControlChannel& control)
{
    // set() writes any failure into *error, which the channel turns into a 400 answer.
    control.add(QStringLiteral("set-endpoint"), [this](const QJsonObject& args, QString* error) {
        set(args, error);
        return QJsonObject();
    });
    control.add(QStringLiteral("switches"), [this](const QJsonObject&, QString*) { return status(); });
}
