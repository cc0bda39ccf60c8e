/*
 * Serves control commands through its own SimHttpService built with a null journal, so control
 * traffic is never recorded. The constructor registers the built-in commands and one POST prefix
 * route. handle() takes the command name from the path after the prefix, runs that command from
 * m_commands and wraps its answer.
 */
#include "SimControlChannel.h"

#include <QJsonArray>

#include <httplib.h>

#include "SimJournal.h"
#include "SimJson.h"
#include "SimPeerRuntime.h"

namespace {
const std::string kControlPrefix = "/__control/";
}

SimControlChannel::SimControlChannel(SimJournal* journal) : m_http(QStringLiteral("control"), nullptr)
{
    add(QStringLiteral("ping"), [](const QJsonObject&, QString*) { return QJsonObject(); });
    // Names come from the map when help is called, so they are in QString order and include
    // commands added after construction.
    add(QStringLiteral("help"), [this](const QJsonObject&, QString*) {
        QJsonArray names;
        for (const auto& entry : m_commands)
            names.append(entry.first);
        return QJsonObject{{QStringLiteral("commands"), names}};
    });
    add(QStringLiteral("clear-journal"), [journal](const QJsonObject&, QString*) {
        journal->clear();
        return QJsonObject();
    });
    add(QStringLiteral("shutdown"), [](const QJsonObject&, QString*) {
        // The answer is still written: stopping waits for the handler threads.
        SimPeerRuntime::requestStop();
        return QJsonObject();
    });
    m_http.addPrefixRoute("POST", kControlPrefix, [this](const httplib::Request& request, httplib::Response& response) {
        handle(request, response);
    });
    // Anything other than a POST under the prefix gets this JSON 404 instead of the HTML page.
    m_http.setFallback([](const httplib::Request&, httplib::Response& response) {
        SimHttp::replyError(response, 404, QStringLiteral("use POST /__control/<command>"), 404);
    });
}

void SimControlChannel::add(const QString& name, Command command)
{
    // A repeated name replaces the earlier command.
    m_commands[name] = std::move(command);
}

bool SimControlChannel::start(int port, QString* error)
{
    // Tests only: never reachable from another machine.
    return m_http.start(QStringLiteral("127.0.0.1"), port, error);
}

void SimControlChannel::stop()
{
    m_http.stop();
}

void SimControlChannel::handle(const httplib::Request& request, httplib::Response& response)
{
    const QString name = QString::fromStdString(request.path.substr(kControlPrefix.size()));
    const auto found = m_commands.find(name);
    if (found == m_commands.end()) {
        SimHttp::replyError(response, 404, QStringLiteral("unknown command \"%1\"").arg(name), 404);
        return;
    }
    QJsonObject args;
    // A body that is empty or only whitespace skips parsing and runs the command with {}; a body
    // that is not a JSON object gets a 400 from readJsonBody.
    if (!QByteArray::fromStdString(request.body).trimmed().isEmpty() &&
        !SimHttp::readJsonBody(request, response, &args))
        return;
    QString error;
    QJsonObject answer = found->second(args, &error);
    if (!error.isEmpty()) {
        SimHttp::replyError(response, 400, error, 400);
        return;
    }
    // A command may set its own "code"; otherwise 0 marks success.
    if (!answer.contains(QStringLiteral("code")))
        answer.insert(QStringLiteral("code"), 0);
    SimHttp::replyJson(response, answer);
}
