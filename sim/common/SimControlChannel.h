#pragma once

#include <functional>
#include <map>

#include <QJsonObject>
#include <QString>

#include "SimHttpService.h"

class SimJournal;

// The tests' handle on a peer: POST /__control/<command> with a JSON object body (an
// empty body counts as {}), on its own loopback port, never journaled. Answers are JSON
// objects with "code": 0 on success, 400 with "msg" for bad arguments, 404 for an unknown
// command. Built in: ping, help, clear-journal, shutdown.
class SimControlChannel
{
public:
    // Returns the answer's fields; setting *error makes it a 400 answer instead.
    using Command = std::function<QJsonObject(const QJsonObject& args, QString* error)>;

    explicit SimControlChannel(SimJournal* journal);

    void add(const QString& name, Command command);
    bool start(int port, QString* error);
    void shutdown() { m_http.shutdown(); }
    void stop();
    int port() const { return m_http.port(); }

private:
    void handle(const httplib::Request& request, httplib::Response& response);

    SimHttpService m_http;
    std::map<QString, Command> m_commands;
};
