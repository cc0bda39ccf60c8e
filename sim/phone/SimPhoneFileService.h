#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <QJsonObject>
#include <QString>

#include "SimHttpService.h"
#include "SimPhoneConfig.h"

class SimJournal;
class SimPhoneStorage;

// The phone's HTTP file service: one POST endpoint per operation, each taking and answering
// one JSON object with an integer "code". Every endpoint can be switched to misbehave the
// way real phones do (an older app, a refusal, a slow or broken answer).
class SimPhoneFileService
{
public:
    // Failure codes of this phone. 100 is what phones say for missing permission.
    static constexpr int kCodeNoPermission = 100;
    static constexpr int kCodeBadRequest = 400;
    static constexpr int kCodePathRefused = 403;
    static constexpr int kCodeNotFound = 404;
    static constexpr int kCodeOtherDevice = 421;

    struct Behaviour
    {
        enum class Mode
        {
            Normal,
            Missing, // an older app: status 404 with an HTML page
            Refuse,  // {"code": code}
            Garbage, // a body that is not JSON, with the given status
        };
        Mode mode = Mode::Normal;
        int code = 0;
        int status = 200;
        int delayMs = 0;
    };

    SimPhoneFileService(SimJournal* journal, SimPhoneStorage* storage, const SimPhoneIdentity& identity);

    bool start(const QString& bindAddress, int port, QString* error);
    void shutdown();
    void stop();
    int port() const { return m_http.port(); }

    SimPhoneIdentity identity() const;
    void setIdentity(const SimPhoneIdentity& identity);

    // Control arguments: {"path": endpoint or "*", "mode": "normal"|"missing"|"refuse"|"garbage",
    // "code": int (refuse), "status": int (garbage), "delayMs": int}.
    bool setBehaviour(const QJsonObject& args, QString* error);
    // Every endpoint back to normal, no PC connected.
    void reset();
    // Switches, connected PCs, endpoints.
    QJsonObject status() const;

private:
    using Endpoint = std::function<void(const QJsonObject& body, const httplib::Request&, httplib::Response&)>;

    void addEndpoint(const std::string& path, Endpoint endpoint);
    Behaviour behaviourFor(const std::string& path) const;
    bool sleepUnlessStopping(int ms) const;

    void desktopStartConnect(const QJsonObject& body, const httplib::Request& request, httplib::Response& response);
    void disconnDisk(const QJsonObject& body, httplib::Response& response);
    void accessable(const QJsonObject& body, httplib::Response& response);
    void listCategory(httplib::Response& response);
    void getDirectory(const QJsonObject& body, httplib::Response& response);
    void getCollections(const QJsonObject& body, httplib::Response& response);

    SimHttpService m_http;
    SimPhoneStorage* m_storage;
    std::map<std::string, Endpoint> m_endpoints;

    mutable std::mutex m_mutex;
    SimPhoneIdentity m_identity;
    std::map<std::string, Behaviour> m_behaviours; // by path; "*" for every endpoint
    QJsonObject m_connections;                     // connected PCs by lower-case device id
    std::atomic<bool> m_stopping{false};
};
