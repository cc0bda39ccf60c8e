#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include "SimHttpService.h"

class SimControlChannel;

// Switches that make the maker's endpoints misbehave the way real servers do: a chosen
// "result", a body that is not JSON, a slow answer. Route files register each endpoint
// through wrap(); the control commands set-endpoint and reset change the switches.
class SimCloudSwitches
{
public:
    static constexpr int kMaxDelayMs = 120000;

    struct Switch
    {
        enum class Mode
        {
            Normal,
            Result,  // {"result": result}
            Json,    // the given JSON text: answers no peer logic would give
            Garbage, // a body that is not JSON, with the given status
        };
        Mode mode = Mode::Normal;
        int result = 0;
        QByteArray body; // Json
        int status = 200;
        int delayMs = 0;
    };

    // The handler to register for path: it applies the path's switch, then runs handler.
    SimHttpService::Handler wrap(const std::string& path, SimHttpService::Handler handler);
    // The same for a route whose body streams in.
    SimHttpService::StreamHandler wrapStream(const std::string& path, SimHttpService::StreamHandler handler);

    // {"path": a wrapped path or "*", "mode": "normal"|"result"|"json"|"garbage", "result": int,
    // "body": object or array, "status": int, "delayMs": 0..120000}. A "*" switch replaces all others; a path's own
    // switch wins over "*".
    bool set(const QJsonObject& args, QString* error);
    void reset();
    // "switches" (path → setting) and "endpoints" (the wrapped paths).
    QJsonObject status() const;
    // Adds set-endpoint and switches to the control channel.
    void addControlCommands(SimControlChannel& control);
    // Ends every delay at once: the peer is stopping.
    void shutdown();

private:
    // Answers as the path's switch says; false when the endpoint itself should answer.
    bool applySwitch(const std::string& path, httplib::Response& response) const;
    Switch switchFor(const std::string& path) const;
    bool sleep(int ms) const;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_wake;
    bool m_stopping = false;
    std::set<std::string> m_paths;
    std::map<std::string, Switch> m_switches;
};
