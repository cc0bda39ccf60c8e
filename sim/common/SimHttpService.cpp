/*
 * Wraps an httplib server, plain or TLS, behind a table of exact and prefix routes, with raw-body
 * and streaming variants. start() installs a pre-routing hook, one content-reader handler per
 * streaming route and a catch-all dispatcher for six methods, then binds and listens on its own
 * thread. findRoute() decides which route owns a request every time it is asked: an exact path
 * first, else the longest matching prefix. Streaming routes reach httplib only when start() runs.
 */
#include "SimHttpService.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include <QJsonObject>
#include <QUrl>
#include <QUrlQuery>

#include <httplib.h>

#include "SimJournal.h"
#include "SimJson.h"

namespace {

// Bodies kept in memory for a handler; streaming endpoints register their own readers.
constexpr size_t kMaxBufferedBody = 256 * 1024 * 1024;

// Turns the headers into JSON for the journal; a header sent twice, as a and b, is stored as "a,
// b".
QJsonObject headersObject(const httplib::Headers& headers)
{
    QJsonObject object;
    for (const auto& [name, value] : headers) {
        // httplib adds the socket's addresses as pseudo headers; they were not sent.
        if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT")
            continue;
        const QString key = QString::fromStdString(name);
        const QString text = QString::fromStdString(value);
        // Repeated headers are joined the way HTTP allows.
        if (object.contains(key))
            object.insert(key, object.value(key).toString() + QStringLiteral(", ") + text);
        else
            object.insert(key, text);
    }
    return object;
}

// The header name under which a raw route's Content-Type waits from pre-routing until dispatch, so
// httplib does not split the body.
const char* const kHiddenContentType = SimHttpService::kRawContentType;

void moveHeader(const httplib::Request& request, const char* from, const char* to)
{
    // The request object itself is not const; httplib only hands it out that way.
    auto& headers = const_cast<httplib::Request&>(request).headers;
    // Only the first header of that name moves; nothing happens when it is absent.
    const auto found = headers.find(from);
    if (found == headers.end())
        return;
    std::string value = found->second;
    headers.erase(found);
    headers.emplace(to, std::move(value));
}

} // namespace

SimHttpService::SimHttpService(const QString& listener, SimJournal* journal)
    : m_listener(listener), m_journal(journal),
      m_fallback([](const httplib::Request&, httplib::Response& response) { SimHttp::replyHtmlNotFound(response); })
{
}

SimHttpService::~SimHttpService()
{
    // Stopping joins the listener thread, whose handlers use this object.
    stop();
}

void SimHttpService::enableTls(const QString& certPath, const QString& keyPath)
{
    m_certPath = certPath;
    m_keyPath = keyPath;
}

void SimHttpService::addRoute(const std::string& method, const std::string& path, Handler handler)
{
    m_routes.push_back(Route{method, path, false, std::move(handler), false, StreamHandler()});
}

void SimHttpService::addPrefixRoute(const std::string& method, const std::string& prefix, Handler handler)
{
    m_routes.push_back(Route{method, prefix, true, std::move(handler), false, StreamHandler()});
}

void SimHttpService::addRawBodyRoute(const std::string& method, const std::string& path, Handler handler)
{
    m_routes.push_back(Route{method, path, false, std::move(handler), true, StreamHandler()});
}

void SimHttpService::addStreamingRoute(const std::string& path, StreamHandler handler, bool rawBody)
{
    // Streaming routes are POST only; their Handler stays empty because requests reach them
    // through the stream callback.
    m_routes.push_back(Route{"POST", path, false, Handler(), rawBody, std::move(handler)});
}

void SimHttpService::addStreamingPrefixRoute(const std::string& prefix, StreamHandler handler, bool rawBody)
{
    m_routes.push_back(Route{"POST", prefix, true, Handler(), rawBody, std::move(handler)});
}

const SimHttpService::Route* SimHttpService::findStreamingRoute(const std::string& path) const
{
    // Null when findRoute gives the path to a buffered route or to no route.
    const Route* route = findRoute("POST", path);
    return route && route->stream ? route : nullptr;
}

void SimHttpService::setFallback(Handler handler)
{
    m_fallback = std::move(handler);
}

bool SimHttpService::start(const QString& host, int port, QString* error)
{
    // An empty certificate path means plain HTTP, so enableTls must come before start().
    if (m_certPath.isEmpty()) {
        m_server = std::make_unique<httplib::Server>();
    } else {
        auto server = std::make_unique<httplib::SSLServer>(m_certPath.toLocal8Bit().constData(),
                                                           m_keyPath.toLocal8Bit().constData());
        if (!server->is_valid()) {
            *error = QStringLiteral("%1: cannot load certificate %2 or key %3").arg(m_listener, m_certPath, m_keyPath);
            return false;
        }
        m_server = std::move(server);
    }
    // Streaming routes take bodies of any size; the others are held to kMaxBufferedBody
    // before routing.
    m_server->set_payload_max_length(std::numeric_limits<size_t>::max());
    if (m_workerThreads > 0) {
        const size_t workers = size_t(m_workerThreads);
        // With m_workerThreads above 0, httplib's task queue gets that many threads; otherwise
        // httplib's default queue stays.
        m_server->new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    }
    m_server->set_exception_handler(
        [](const httplib::Request&, httplib::Response& response, std::exception_ptr exception) {
            QString what = QStringLiteral("internal error");
            try {
                // Rethrowing is how the message is read from an exception_ptr; anything not
                // derived from std::exception keeps "internal error".
                std::rethrow_exception(exception);
            } catch (const std::exception& e) {
                what = QString::fromLocal8Bit(e.what());
            } catch (...) {
            }
            SimHttp::replyError(response, 500, what, 500);
        });
    // httplib parses a multipart/form-data body itself and keeps only the parts; for a raw
    // route the Content-Type is hidden until dispatch, so the body arrives whole.
    m_server->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        const Route* route = findRoute(request.method, request.path);
        if (route && route->rawBody)
            moveHeader(request, "Content-Type", kHiddenContentType);
        if (!(route && route->stream) && request.has_header("Content-Length") &&
            std::strtoull(request.get_header_value("Content-Length").c_str(), nullptr, 10) > kMaxBufferedBody) {
            // Refused requests are still journaled. Example: a Content-Length of 300 MiB to a
            // buffered route gets a 413 with code 413.
            journalRequest(request);
            SimHttp::replyError(response, 413, QStringLiteral("body too large"), 413);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Streaming routes get the body through a reader, before httplib would read it whole.
    for (const Route& route : m_routes) {
        if (!route.stream)
            continue;
        // The route path is escaped into a regex: "/a.b" becomes "/a\.b", and the prefix route
        // "/up/" becomes "/up/.*".
        std::string pattern;
        for (const char c : route.path) {
            if (std::strchr(".[]{}()\\*+?^$|", c))
                pattern += '\\';
            pattern += c;
        }
        if (route.prefix)
            pattern += ".*";
        const Route* own = &route;
        m_server->Post(pattern, [this, own](const httplib::Request& request, httplib::Response& response,
                                            const httplib::ContentReader& reader) {
            // A longer prefix or an exact path of another kind may own the path.
            const Route* route = findRoute("POST", request.path);
            if (route != own) {
                response.status = 404;
                return;
            }
            if (route->rawBody) {
                // The journal sees the real Content-Type; it is hidden again before the reader is
                // used, so a multipart body streams whole.
                moveHeader(request, kHiddenContentType, "Content-Type");
                journalRequest(request);
                // httplib decides how to read the body by the Content-Type it sees then.
                moveHeader(request, "Content-Type", kHiddenContentType);
            } else {
                journalRequest(request);
            }
            route->stream(request, response, reader);
        });
    }
    const auto dispatcher = [this](const httplib::Request& request, httplib::Response& response) {
        dispatch(request, response);
    };
    // These catch-alls bring every path to dispatch(), so unknown paths reach the fallback rather
    // than httplib's own 404.
    const std::string anyPath = ".*";
    m_server->Get(anyPath, dispatcher);
    m_server->Post(anyPath, dispatcher);
    m_server->Put(anyPath, dispatcher);
    m_server->Delete(anyPath, dispatcher);
    m_server->Patch(anyPath, dispatcher);
    m_server->Options(anyPath, dispatcher);

    const std::string hostText = host.toStdString();
    if (port == 0) {
        // Port 0 asks for any free port, and bind_to_any_port returns the one chosen, which port()
        // then reports.
        m_port = m_server->bind_to_any_port(hostText);
    } else {
        m_port = m_server->bind_to_port(hostText, port) ? port : -1;
    }
    // A failed bind leaves no server and port 0, so shutdown() then does nothing.
    if (m_port <= 0) {
        *error = QStringLiteral("%1: cannot listen on %2:%3").arg(m_listener, host).arg(port);
        m_server.reset();
        m_port = 0;
        return false;
    }
    // listen_after_bind blocks until shutdown() stops the server; stop() then joins this thread.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    return true;
}

void SimHttpService::shutdown()
{
    if (m_server)
        m_server->stop();
}

void SimHttpService::stop()
{
    shutdown();
    if (m_thread.joinable())
        m_thread.join();
}

void SimHttpService::dispatch(const httplib::Request& request, httplib::Response& response)
{
    const Route* route = findRoute(request.method, request.path);
    // Restores the Content-Type hidden in pre-routing, so the journal and the handler see the
    // header as it was sent.
    if (route && route->rawBody)
        moveHeader(request, kHiddenContentType, "Content-Type");
    journalRequest(request);
    if (route)
        route->handler(request, response);
    else
        m_fallback(request, response);
}

const SimHttpService::Route* SimHttpService::findRoute(const std::string& method, const std::string& path) const
{
    // HEAD reaches GET handlers; httplib drops the body.
    const std::string effective = method == "HEAD" ? std::string("GET") : method;
    const Route* best = nullptr;
    for (const Route& route : m_routes) {
        if (route.method != effective)
            continue;
        if (!route.prefix) {
            if (route.path == path)
                return &route;
        } else if (path.compare(0, route.path.size(), route.path) == 0) {
            if (!best || route.path.size() > best->path.size())
                best = &route;
        }
    }
    return best;
}

void SimHttpService::journalRequest(const httplib::Request& request) const
{
    // A service built with a null journal, like the control channel's, records nothing.
    if (!m_journal)
        return;
    QJsonObject entry;
    entry.insert(QStringLiteral("transport"), m_certPath.isEmpty() ? QStringLiteral("http") : QStringLiteral("https"));
    entry.insert(QStringLiteral("listener"), m_listener);
    entry.insert(QStringLiteral("method"), QString::fromStdString(request.method));
    entry.insert(QStringLiteral("path"), QString::fromStdString(request.path));
    // Only the URL's query: httplib also files form bodies under params.
    const std::string::size_type mark = request.target.find('?');
    if (mark != std::string::npos) {
        QJsonObject query;
        const QUrlQuery items(QString::fromStdString(request.target.substr(mark + 1)));
        for (const auto& [name, value] : items.queryItems(QUrl::FullyDecoded))
            query.insert(name, value);
        entry.insert(QStringLiteral("query"), query);
    }
    entry.insert(QStringLiteral("headers"), headersObject(request.headers));
    entry.insert(QStringLiteral("from"), QString::fromStdString(request.remote_addr));
    entry.insert(QStringLiteral("fromPort"), request.remote_port);
    SimJournal::addBody(entry, QByteArray::fromStdString(request.body));
    m_journal->append(entry);
}

namespace SimHttp {

void replyJson(httplib::Response& response, const QJsonObject& body, int status)
{
    response.status = status;
    response.set_content(SimJson::compactStd(body), "application/json;charset=UTF-8");
}

void replyError(httplib::Response& response, int code, const QString& message, int status)
{
    // Error answers carry "code" and "msg" in the body; the HTTP status is given separately.
    replyJson(response, QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("msg"), message}}, status);
}

void replyHtmlNotFound(httplib::Response& response)
{
    response.status = 404;
    response.set_content(
        "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>"
        "<body><h1>Not Found</h1><p>The requested URL was not found on this server.</p></body></html>\n",
        "text/html;charset=UTF-8");
}

bool readJsonBody(const httplib::Request& request, httplib::Response& response, QJsonObject* body)
{
    QString error;
    if (SimJson::parseObject(QByteArray::fromStdString(request.body), body, &error))
        return true;
    // A body that is not a JSON object is answered here with a 400, so callers only return on
    // false.
    replyError(response, 400, error, 400);
    return false;
}

} // namespace SimHttp
