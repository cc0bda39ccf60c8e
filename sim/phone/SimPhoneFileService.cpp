#include "SimPhoneFileService.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

#include <httplib.h>

#include "SimJson.h"
#include "SimPhoneStorage.h"

namespace {

constexpr int kMaxDelayMs = 120000;

const std::map<QString, SimPhoneFileService::Behaviour::Mode>& modeNames()
{
    using Mode = SimPhoneFileService::Behaviour::Mode;
    static const std::map<QString, Mode> names = {
        {QStringLiteral("normal"), Mode::Normal},
        {QStringLiteral("missing"), Mode::Missing},
        {QStringLiteral("refuse"), Mode::Refuse},
        {QStringLiteral("garbage"), Mode::Garbage},
    };
    return names;
}

QString modeName(SimPhoneFileService::Behaviour::Mode mode)
{
    for (const auto& [name, value] : modeNames()) {
        if (value == mode)
            return name;
    }
    return QString();
}

void badRequest(httplib::Response& response, const QString& message)
{
    SimHttp::replyError(response, SimPhoneFileService::kCodeBadRequest, message, 400);
}

QJsonObject fileEntry(const SimPhoneStorage& storage, int category, const QFileInfo& info)
{
    return QJsonObject{
        {QStringLiteral("path"), storage.phonePath(category, info.absoluteFilePath())},
        {QStringLiteral("type"), SimPhoneStorage::wireType(info)},
        {QStringLiteral("size"), info.isDir() ? 0 : info.size()},
        {QStringLiteral("lastTime"), SimPhoneStorage::lastTime(info)},
    };
}

} // namespace

SimPhoneFileService::SimPhoneFileService(SimJournal* journal, SimPhoneStorage* storage,
                                         const SimPhoneIdentity& identity)
    : m_http(QStringLiteral("file"), journal), m_storage(storage), m_identity(identity)
{
    using Request = httplib::Request;
    using Response = httplib::Response;
    addEndpoint("/msg/desktopStartConnect",
                [this](const QJsonObject& body, const Request& request, Response& response) {
                    desktopStartConnect(body, request, response);
                });
    addEndpoint("/msg/disconnDisk",
                [this](const QJsonObject& body, const Request&, Response& response) { disconnDisk(body, response); });
    addEndpoint("/file/v2/accessable",
                [this](const QJsonObject& body, const Request&, Response& response) { accessable(body, response); });
    addEndpoint("/file/v2/listCategory",
                [this](const QJsonObject&, const Request&, Response& response) { listCategory(response); });
    addEndpoint("/file/v2/getDirectory",
                [this](const QJsonObject& body, const Request&, Response& response) { getDirectory(body, response); });
    addEndpoint("/file/v2/getCollections", [this](const QJsonObject& body, const Request&, Response& response) {
        getCollections(body, response);
    });
}

bool SimPhoneFileService::start(const QString& bindAddress, int port, QString* error)
{
    return m_http.start(bindAddress, port, error);
}

void SimPhoneFileService::shutdown()
{
    m_stopping = true;
    m_http.shutdown();
}

void SimPhoneFileService::stop()
{
    shutdown();
    m_http.stop();
}

SimPhoneIdentity SimPhoneFileService::identity() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_identity;
}

void SimPhoneFileService::setIdentity(const SimPhoneIdentity& identity)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_identity = identity;
}

void SimPhoneFileService::addEndpoint(const std::string& path, Endpoint endpoint)
{
    m_endpoints[path] = endpoint;
    m_http.addRoute("POST", path, [this, path, endpoint](const httplib::Request& request, httplib::Response& response) {
        const Behaviour behaviour = behaviourFor(path);
        if (behaviour.delayMs > 0 && !sleepUnlessStopping(behaviour.delayMs))
            return;
        switch (behaviour.mode) {
        case Behaviour::Mode::Missing:
            SimHttp::replyHtmlNotFound(response);
            return;
        case Behaviour::Mode::Refuse:
            SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), behaviour.code}});
            return;
        case Behaviour::Mode::Garbage:
            response.status = behaviour.status;
            response.set_content("<html><body>Service temporarily unavailable</body></html>", "text/html");
            return;
        case Behaviour::Mode::Normal:
            break;
        }
        QJsonObject body;
        if (SimHttp::readJsonBody(request, response, &body))
            endpoint(body, request, response);
    });
}

SimPhoneFileService::Behaviour SimPhoneFileService::behaviourFor(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_behaviours.find(path);
    if (found == m_behaviours.end())
        found = m_behaviours.find("*");
    return found == m_behaviours.end() ? Behaviour() : found->second;
}

bool SimPhoneFileService::sleepUnlessStopping(int ms) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (m_stopping)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool SimPhoneFileService::setBehaviour(const QJsonObject& args, QString* error)
{
    const std::optional<QString> path = SimJson::stringValue(args.value(QStringLiteral("path")));
    if (!path || (*path != QLatin1String("*") && m_endpoints.count(path->toStdString()) == 0)) {
        *error = QStringLiteral("\"path\" must be \"*\" or one of the endpoints");
        return false;
    }
    Behaviour behaviour;
    const QString mode = args.value(QStringLiteral("mode")).toString(QStringLiteral("normal"));
    const auto found = modeNames().find(mode);
    if (found == modeNames().end()) {
        *error = QStringLiteral("unknown mode \"%1\"").arg(mode);
        return false;
    }
    behaviour.mode = found->second;
    const std::optional<int> code = SimJson::intValue(args.value(QStringLiteral("code")));
    const std::optional<int> status = SimJson::intValue(args.value(QStringLiteral("status")));
    const std::optional<int> delayMs = SimJson::intValue(args.value(QStringLiteral("delayMs")));
    if (behaviour.mode == Behaviour::Mode::Refuse) {
        if (!code || *code == 0) {
            *error = QStringLiteral("mode \"refuse\" needs a non-zero integer \"code\"");
            return false;
        }
        behaviour.code = *code;
    }
    if (status) {
        if (*status < 100 || *status > 599) {
            *error = QStringLiteral("\"status\" must be an HTTP status");
            return false;
        }
        behaviour.status = *status;
    }
    if (delayMs) {
        if (*delayMs < 0 || *delayMs > kMaxDelayMs) {
            *error = QStringLiteral("\"delayMs\" must be 0..%1").arg(kMaxDelayMs);
            return false;
        }
        behaviour.delayMs = *delayMs;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (*path == QLatin1String("*"))
        m_behaviours.clear();
    m_behaviours[path->toStdString()] = behaviour;
    return true;
}

void SimPhoneFileService::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviours.clear();
    m_connections = QJsonObject();
}

QJsonObject SimPhoneFileService::status() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonObject behaviours;
    for (const auto& [path, behaviour] : m_behaviours) {
        behaviours.insert(QString::fromStdString(path), QJsonObject{{QStringLiteral("mode"), modeName(behaviour.mode)},
                                                                    {QStringLiteral("code"), behaviour.code},
                                                                    {QStringLiteral("status"), behaviour.status},
                                                                    {QStringLiteral("delayMs"), behaviour.delayMs}});
    }
    QJsonArray endpoints;
    for (const auto& entry : m_endpoints)
        endpoints.append(QString::fromStdString(entry.first));
    return QJsonObject{
        {QStringLiteral("switches"), behaviours},
        {QStringLiteral("connections"), m_connections},
        {QStringLiteral("endpoints"), endpoints},
    };
}

void SimPhoneFileService::desktopStartConnect(const QJsonObject& body, const httplib::Request& request,
                                              httplib::Response& response)
{
    const std::optional<QString> pcId = SimJson::stringValue(body.value(QStringLiteral("deviceId")));
    if (!pcId || pcId->isEmpty()) {
        badRequest(response, QStringLiteral("\"deviceId\" (string) is required"));
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.insert(pcId->toLower(),
                         QJsonObject{{QStringLiteral("deviceId"), *pcId},
                                     {QStringLiteral("deviceName"), body.value(QStringLiteral("deviceName"))},
                                     {QStringLiteral("deviceType"), body.value(QStringLiteral("deviceType"))},
                                     {QStringLiteral("noxuid"), body.value(QStringLiteral("noxuid"))},
                                     {QStringLiteral("userName"), body.value(QStringLiteral("userName"))},
                                     {QStringLiteral("address"), QString::fromStdString(request.remote_addr)}});
    SimHttp::replyJson(response, QJsonObject{
                                     {QStringLiteral("code"), 0},
                                     {QStringLiteral("deviceId"), m_identity.deviceId},
                                     {QStringLiteral("deviceName"), m_identity.deviceName},
                                     {QStringLiteral("deviceType"), m_identity.deviceType},
                                     {QStringLiteral("appVersion"), m_identity.appVersion},
                                 });
}

void SimPhoneFileService::disconnDisk(const QJsonObject& body, httplib::Response& response)
{
    const std::optional<QString> pcId = SimJson::stringValue(body.value(QStringLiteral("deviceId")));
    if (!pcId || pcId->isEmpty()) {
        badRequest(response, QStringLiteral("\"deviceId\" (string) is required"));
        return;
    }
    // Ending a connection that is already gone is not an error.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.remove(pcId->toLower());
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}});
}

void SimPhoneFileService::accessable(const QJsonObject& body, httplib::Response& response)
{
    const QJsonValue target = body.value(QStringLiteral("toDeviceId"));
    if (!target.isUndefined() && !target.isString()) {
        badRequest(response, QStringLiteral("\"toDeviceId\" must be a string"));
        return;
    }
    // An address can pass to another phone (DHCP); the asker must learn that it is not us.
    const QString ownId = identity().deviceId;
    if (!target.toString().isEmpty() && target.toString().compare(ownId, Qt::CaseInsensitive) != 0) {
        SimHttp::replyError(response, kCodeOtherDevice, QStringLiteral("this is another device"));
        return;
    }
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}});
}

void SimPhoneFileService::listCategory(httplib::Response& response)
{
    QJsonArray categories;
    for (int category : m_storage->categories())
        categories.append(category);
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("categories"), categories}});
}

void SimPhoneFileService::getDirectory(const QJsonObject& body, httplib::Response& response)
{
    const std::optional<int> category = SimJson::intValue(body.value(QStringLiteral("category")));
    if (!category) {
        badRequest(response, QStringLiteral("\"category\" (int) is required"));
        return;
    }
    QJsonArray files;
    if (*category == SimPhoneStorage::kAlbumCategory) {
        const std::optional<QString> collectionId = SimJson::stringValue(body.value(QStringLiteral("collectionId")));
        if (!collectionId) {
            badRequest(response, QStringLiteral("\"collectionId\" (string) is required for the album category"));
            return;
        }
        const std::optional<SimPhoneStorage::Album> album = m_storage->album(*collectionId);
        if (!album) {
            SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no such album"));
            return;
        }
        for (const SimPhoneStorage::Photo& photo : m_storage->photos(*album)) {
            files.append(QJsonObject{
                {QStringLiteral("id"), photo.id},
                {QStringLiteral("name"), photo.file.fileName()},
                {QStringLiteral("type"), SimPhoneStorage::wireType(photo.file)},
                {QStringLiteral("size"), photo.file.size()},
                {QStringLiteral("lastTime"), SimPhoneStorage::lastTime(photo.file)},
            });
        }
        SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("files"), files}});
        return;
    }
    const std::optional<QString> path = SimJson::stringValue(body.value(QStringLiteral("path")));
    if (!path) {
        badRequest(response, QStringLiteral("\"path\" (string) is required"));
        return;
    }
    SimPhoneStorage::PathError pathError;
    const QString local = m_storage->resolve(*category, *path, &pathError);
    switch (pathError) {
    case SimPhoneStorage::PathError::UnknownCategory:
        badRequest(response, QStringLiteral("no category %1").arg(*category));
        return;
    case SimPhoneStorage::PathError::Malformed:
    case SimPhoneStorage::PathError::Escapes:
        SimHttp::replyError(response, kCodePathRefused, QStringLiteral("path refused"));
        return;
    case SimPhoneStorage::PathError::None:
        break;
    }
    if (!QFileInfo(local).isDir()) {
        SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no such folder"));
        return;
    }
    // Folders first, then files, each by name, as the phone's file manager shows them.
    const QFileInfoList entries = QDir(local).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::DirsFirst | QDir::Name);
    for (const QFileInfo& info : entries) {
        SimPhoneStorage::PathError entryError;
        // A link that leads out of the storage is not shown at all.
        if (info.isSymLink()) {
            m_storage->resolve(*category, m_storage->phonePath(*category, info.absoluteFilePath()), &entryError);
            if (entryError != SimPhoneStorage::PathError::None)
                continue;
        }
        files.append(fileEntry(*m_storage, *category, info));
    }
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("files"), files}});
}

void SimPhoneFileService::getCollections(const QJsonObject& body, httplib::Response& response)
{
    if (SimJson::intValue(body.value(QStringLiteral("category"))) != SimPhoneStorage::kAlbumCategory) {
        badRequest(response, QStringLiteral("\"category\" must be %1").arg(SimPhoneStorage::kAlbumCategory));
        return;
    }
    QJsonArray collections;
    for (const SimPhoneStorage::Album& album : m_storage->albums()) {
        collections.append(QJsonObject{{QStringLiteral("id"), album.id},
                                       {QStringLiteral("title"), album.title},
                                       {QStringLiteral("count"), m_storage->photos(album).size()}});
    }
    SimHttp::replyJson(response,
                       QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("collections"), collections}});
}
