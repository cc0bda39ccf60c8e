#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QJsonObject>
#include <QString>

namespace httplib {
class ContentReader;
class Server;
struct Request;
struct Response;
} // namespace httplib

class SimJournal;

// One HTTP or HTTPS listener of a peer with its own route table. Every request is journaled
// once, before its handler runs, under the listener's name; paths without a route get the
// fallback answer (an HTML 404 page unless set).
class SimHttpService
{
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // A handler that reads the body itself, as it arrives.
    using StreamHandler =
        std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;

    // Where a raw route's Content-Type waits while httplib reads the body.
    static constexpr const char* kRawContentType = "X-Sim-Raw-Content-Type";

    SimHttpService(const QString& listener, SimJournal* journal);
    ~SimHttpService();
    SimHttpService(const SimHttpService&) = delete;
    SimHttpService& operator=(const SimHttpService&) = delete;

    // Call before start(): serve TLS with this certificate chain and key (PEM files).
    void enableTls(const QString& certPath, const QString& keyPath);

    // Routes are fixed before start(). An exact path wins over a prefix; among prefixes
    // the longest wins.
    void addRoute(const std::string& method, const std::string& path, Handler handler);
    void addPrefixRoute(const std::string& method, const std::string& prefix, Handler handler);
    // For endpoints that check a multipart body byte for byte: the handler gets request.body
    // as it arrived instead of httplib's parsed parts (and a broken body still reaches it).
    void addRawBodyRoute(const std::string& method, const std::string& path, Handler handler);
    // POST routes whose body is never held whole: the handler reads it through the content
    // reader (httplib's multipart parts, or with rawBody the bytes as they came; the request's
    // Content-Type is then under kRawContentType). The request is journaled on arrival
    // without its body.
    void addStreamingRoute(const std::string& path, StreamHandler handler, bool rawBody = false);
    void addStreamingPrefixRoute(const std::string& prefix, StreamHandler handler, bool rawBody = false);
    void setFallback(Handler handler);
    // Call before start(): requests served at once. Each open connection, and each request
    // a handler holds back, takes one worker; 0 keeps httplib's default.
    void setWorkerThreads(int count) { m_workerThreads = count; }

    // Binds host:port (0 picks a free port) and serves on a thread of its own.
    bool start(const QString& host, int port, QString* error);
    // Stops accepting; requests in progress finish. stop() also waits for the worker
    // threads, which an idle keep-alive connection can hold for seconds.
    void shutdown();
    void stop();
    int port() const { return m_port; }
    QString listener() const { return m_listener; }

private:
    struct Route
    {
        std::string method;
        std::string path;
        bool prefix = false;
        Handler handler;
        bool rawBody = false;
        StreamHandler stream;
    };

    void dispatch(const httplib::Request& request, httplib::Response& response);
    const Route* findRoute(const std::string& method, const std::string& path) const;
    const Route* findStreamingRoute(const std::string& path) const;

public:
    void journalRequest(const httplib::Request& request) const;

private:

    QString m_listener;
    SimJournal* m_journal;
    QString m_certPath;
    QString m_keyPath;
    std::vector<Route> m_routes;
    Handler m_fallback;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = 0;
    int m_workerThreads = 0;
};

// Answers in the forms the peers use.
namespace SimHttp {

void replyJson(httplib::Response& response, const QJsonObject& body, int status = 200);
// {"code": code, "msg": message}
void replyError(httplib::Response& response, int code, const QString& message, int status = 200);
// What a web server says for a path it does not know.
void replyHtmlNotFound(httplib::Response& response);
// Reads the request body as one JSON object; on failure answers status 400 with
// {"code": 400, "msg": why} and returns false.
bool readJsonBody(const httplib::Request& request, httplib::Response& response, QJsonObject* body);

} // namespace SimHttp
