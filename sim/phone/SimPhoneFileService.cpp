/*
 * Serves the phone's file API to a PC over HTTP. The constructor registers every route. Each route
 * is wrapped by addEndpoint or addStreamingEndpoint, which first apply any test override set
 * through setBehaviour (a delay or a faked failure), then turn away PCs that have not shaken
 * hands, and only then call the handler. desktopStartConnect records a PC in m_connections under
 * its lowercased id, and isConnectedPc checks that record or asks the relay callback. File
 * handlers turn phone paths into local ones through SimPhoneStorage and check every entry before
 * changing anything. Copies are handed to m_copies, which runs them in the background, and
 * transfers and photo backup go to m_transfers. m_mutex guards the identity, the overrides and the
 * connections, and m_stopping lets shutdown cut delays short.
 */
#include "SimPhoneFileService.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>

#include <httplib.h>

#include "SimJson.h"
#include "SimPhoneStorage.h"

namespace {

// This is the largest delay setBehaviour accepts for "delayMs", two minutes in milliseconds.
constexpr int kMaxDelayMs = 120000;

// Maps the names accepted in setBehaviour's "mode" to modes. The function-local static is built
// once, on first use.
const std::map<QString, SimPhoneFileService::Behaviour::Mode>& modeNames()
{
    using Mode = SimPhoneFileService::Behaviour::Mode;
    static const std::map<QString, Mode> names = {
        {QStringLiteral("normal"), Mode::Normal},
        {QStringLiteral("missing"), Mode::Missing},
        {QStringLiteral("refuse"), Mode::Refuse},
        {QStringLiteral("garbage"), Mode::Garbage},
        {QStringLiteral("json"), Mode::Json},
    };
    return names;
}

// This is a reverse lookup by linear scan, used only to name modes in status. It returns an empty
// string for a mode that has no name in the table.
QString modeName(SimPhoneFileService::Behaviour::Mode mode)
{
    for (const auto& [name, value] : modeNames()) {
        if (value == mode)
            return name;
    }
    return QString();
}

// Sends kCodeBadRequest with HTTP status 400 for input that is missing or of the wrong type.
void badRequest(httplib::Response& response, const QString& message)
{
    SimHttp::replyError(response, SimPhoneFileService::kCodeBadRequest, message, 400);
}

// Folders report size 0, so clients add up only file sizes. The path is turned back into the
// phone's form for the category.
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

// m_transfers is given the address of m_stopping so it can see when shutdown begins.
SimPhoneFileService::SimPhoneFileService(SimJournal* journal, SimPhoneStorage* storage,
                                         const SimPhoneIdentity& identity)
    : m_http(QStringLiteral("file"), journal), m_storage(storage), m_identity(identity),
      m_transfers(journal, storage, &m_stopping)
{
    using Request = httplib::Request;
    using Response = httplib::Response;
    // This is the only JSON handler that needs the request itself, because it records the PC's
    // remote address.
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
    // Binds a member-function pointer for the many handlers that take only the body and the
    // response, so each route is a single line.
    const auto add = [this](const std::string& path, void (SimPhoneFileService::*handler)(const QJsonObject&,
                                                                                           httplib::Response&)) {
        addEndpoint(path, [this, handler](const QJsonObject& body, const Request&, Response& response) {
            (this->*handler)(body, response);
        });
    };
    add("/file/v2/getMultiSubPaths", &SimPhoneFileService::getMultiSubPaths);
    add("/file/v2/newFolder", &SimPhoneFileService::newFolder);
    add("/file/v2/renameFile", &SimPhoneFileService::renameFile);
    add("/file/v2/deleteFile", &SimPhoneFileService::deleteFile);
    add("/file/v2/moveFile", &SimPhoneFileService::moveFile);
    add("/file/v2/copyFile", &SimPhoneFileService::copyFile);
    add("/file/v2/copyFileProgress", &SimPhoneFileService::copyFileProgress);
    add("/file/v2/cancelCopyFile", &SimPhoneFileService::cancelCopyFile);

    // Transfers and photo backup.
    const auto addTransfer = [this](const std::string& path,
                                    void (SimPhoneTransfers::*handler)(const QJsonObject&, httplib::Response&)) {
        // Same as add, but the call goes to the m_transfers object.
        addEndpoint(path, [this, handler](const QJsonObject& body, const Request&, Response& response) {
            (m_transfers.*handler)(body, response);
        });
    };
    addTransfer("/file/v2/getFile", &SimPhoneTransfers::getFile);
    addTransfer("/file/v2/getThumbnail", &SimPhoneTransfers::getThumbnail);
    // Both checksum paths reach the same handler.
    addTransfer("/file/v2/checksum", &SimPhoneTransfers::askChecksum);
    addTransfer("/file/v2/askChecksum", &SimPhoneTransfers::askChecksum);
    // getAllPhotos takes no arguments, so its wrapper drops the parsed body.
    addEndpoint("/backup/photo/getAllPhotos",
                [this](const QJsonObject&, const Request&, Response& response) { m_transfers.getAllPhotos(response); });
    addTransfer("/backup/photo/askPhoto", &SimPhoneTransfers::askPhoto);
    addTransfer("/backup/photo/download", &SimPhoneTransfers::downloadPhoto);
    addTransfer("/backup/photo/download/thumbnail", &SimPhoneTransfers::downloadPhotoThumbnail);
    addTransfer("/backup/photo/skipPhoto", &SimPhoneTransfers::skipPhoto);
    addTransfer("/backup/photo/transfer", &SimPhoneTransfers::transfer);
    addTransfer("/backup/photo/transferEnd", &SimPhoneTransfers::transferEnd);
    // Uploads bypass JSON parsing. The handler reads the request body itself through the
    // ContentReader.
    addStreamingEndpoint("/file/v2/uploadFile",
                         [this](const Request& request, Response& response, const httplib::ContentReader& reader) {
                             m_transfers.uploadFile(request, response, reader);
                         });
    addStreamingEndpoint("/backup/photo/upload",
                         [this](const Request& request, Response& response, const httplib::ContentReader& reader) {
                             m_transfers.uploadPhoto(request, response, reader);
                         });
}

// The path goes into m_endpoints with an empty handler only so that setBehaviour accepts it and
// status lists it. Requests are served through m_http's streaming route instead. The endpoint runs
// only if neither the override nor the connection check has already answered.
void SimPhoneFileService::addStreamingEndpoint(const std::string& path, StreamEndpoint endpoint)
{
    m_endpoints[path] = nullptr;
    m_http.addStreamingRoute(path, [this, path, endpoint](const httplib::Request& request,
                                                          httplib::Response& response,
                                                          const httplib::ContentReader& reader) {
        if (!applyBehaviour(path, response) && !refuseUnconnected(path, request, response))
            endpoint(request, response, reader);
    });
}

bool SimPhoneFileService::start(const QString& bindAddress, int port, QString* error)
{
    return m_http.start(bindAddress, port, error);
}

// The order matters. m_stopping is set first so any delay in progress ends within one 20 ms poll.
// Then HTTP is shut down, and then the copy jobs are cancelled and their threads are waited for.
void SimPhoneFileService::shutdown()
{
    m_stopping = true;
    m_http.shutdown();
    m_copies.stop();
}

// Does everything shutdown does, then also calls m_http.stop.
void SimPhoneFileService::stop()
{
    shutdown();
    m_http.stop();
}

// Returns a copy under the lock, so callers never read the identity while setIdentity is writing
// it.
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

// The override runs before the connection check, so a switched endpoint misbehaves for every PC,
// including ones that have not shaken hands. If readJsonBody returns false, the handler is not
// called and readJsonBody's own answer stands.
void SimPhoneFileService::addEndpoint(const std::string& path, Endpoint endpoint)
{
    m_endpoints[path] = endpoint;
    m_http.addRoute("POST", path, [this, path, endpoint](const httplib::Request& request, httplib::Response& response) {
        if (applyBehaviour(path, response))
            return;
        if (refuseUnconnected(path, request, response))
            return;
        QJsonObject body;
        if (SimHttp::readJsonBody(request, response, &body))
            endpoint(body, request, response);
    });
}

// The "deviceId" header is lowercased to match the keys desktopStartConnect stores. For example, a
// PC that connected as "Abc" passes with the header "ABC". If there is no record, the "noxuid"
// header must parse as an int, after trimming, and the relay callback, if one is set, decides.
// That callback is called after m_mutex has been released.
bool SimPhoneFileService::isConnectedPc(const httplib::Request& request) const
{
    const QString pcId = QString::fromStdString(request.get_header_value("deviceId"));
    if (pcId.isEmpty())
        return false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_connections.contains(pcId.toLower()))
            return true;
    }
    bool uidOk = false;
    const int uid = QString::fromStdString(request.get_header_value("noxuid")).trimmed().toInt(&uidOk);
    return uidOk && m_relayConnected && m_relayConnected(uid, pcId);
}

bool SimPhoneFileService::refuseUnconnected(const std::string& path, const httplib::Request& request,
                                            httplib::Response& response) const
{
    // Files only for a PC that has shaken hands; the hand-shake and the reachability probe
    // come before it.
    static const std::set<std::string> open{"/msg/desktopStartConnect", "/msg/disconnDisk", "/file/v2/accessable"};
    // The paths in open are reachable without a hand-shake, so a PC can probe the phone and
    // connect.
    if (open.count(path) != 0 || isConnectedPc(request))
        return false;
    const QString why = QStringLiteral("not connected: hand-shake first");
    // A download's body is the file: a refusal there must not come with status 200, or it
    // would be taken for the file's bytes.
    static const std::set<std::string> downloads{"/file/v2/getFile", "/file/v2/getThumbnail", "/backup/photo/download",
                                                 "/backup/photo/download/thumbnail"};
    if (downloads.count(path) != 0)
        SimHttp::replyError(response, kCodeNotConnected, why, 403);
    else
        SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), kCodeNotConnected}, {QStringLiteral("msg"), why}});
    return true;
}

// Returns true when the request is finished here and the endpoint must not run. A delay applies in
// every mode, so a "normal" override with "delayMs" of 500 waits half a second and then lets the
// endpoint run.
bool SimPhoneFileService::applyBehaviour(const std::string& path, httplib::Response& response)
{
    const Behaviour behaviour = behaviourFor(path);
    // If shutdown begins during the delay, true is returned with no response set, so the endpoint
    // is skipped.
    if (behaviour.delayMs > 0 && !sleepUnlessStopping(behaviour.delayMs))
        return true;
    switch (behaviour.mode) {
    case Behaviour::Mode::Missing:
        SimHttp::replyHtmlNotFound(response);
        return true;
    case Behaviour::Mode::Refuse:
        // The refusal is a normal HTTP answer whose JSON carries only the configured code.
        SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), behaviour.code}});
        return true;
    case Behaviour::Mode::Garbage:
        // Returns an HTML page where JSON is expected, with the configured status.
        response.status = behaviour.status;
        response.set_content("<html><body>Service temporarily unavailable</body></html>", "text/html");
        return true;
    case Behaviour::Mode::Json:
        response.status = behaviour.status;
        response.set_content(behaviour.body.toStdString(), "application/json;charset=UTF-8");
        return true;
    case Behaviour::Mode::Normal:
        break;
    }
    return false;
}

// An override for the exact path wins over "*". When neither exists, a default-constructed
// Behaviour is returned.
SimPhoneFileService::Behaviour SimPhoneFileService::behaviourFor(const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_behaviours.find(path);
    if (found == m_behaviours.end())
        found = m_behaviours.find("*");
    return found == m_behaviours.end() ? Behaviour() : found->second;
}

// Polls m_stopping every 20 ms instead of sleeping in one piece, so shutdown is noticed quickly
// even during a two-minute delay. A zero or negative ms returns true at once.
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

// Every argument is checked before anything is stored, so a rejected call leaves the current
// overrides unchanged.
bool SimPhoneFileService::setBehaviour(const QJsonObject& args, QString* error)
{
    const std::optional<QString> path = SimJson::stringValue(args.value(QStringLiteral("path")));
    if (!path || (*path != QLatin1String("*") && m_endpoints.count(path->toStdString()) == 0)) {
        *error = QStringLiteral("\"path\" must be \"*\" or one of the endpoints");
        return false;
    }
    Behaviour behaviour;
    // A missing or non-string "mode" counts as "normal", which is how an override is switched off.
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
        // Zero is refused because code 0 means success in every reply, so it would not simulate a
        // refusal.
        if (!code || *code == 0) {
            *error = QStringLiteral("mode \"refuse\" needs a non-zero integer \"code\"");
            return false;
        }
        behaviour.code = *code;
    }
    if (behaviour.mode == Behaviour::Mode::Json) {
        const QJsonValue body = args.value(QStringLiteral("body"));
        if (!body.isObject() && !body.isArray()) {
            *error = QStringLiteral("mode \"json\" needs \"body\", an object or an array");
            return false;
        }
        // The body is stored as compact text and sent back verbatim later. For example, {"code":
        // 5} is stored as {"code":5}.
        behaviour.body = body.isObject() ? QJsonDocument(body.toObject()).toJson(QJsonDocument::Compact)
                                         : QJsonDocument(body.toArray()).toJson(QJsonDocument::Compact);
    }
    // "status" and "delayMs" are optional. When absent, the Behaviour keeps its defaults.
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
    // Setting "*" drops every per-path override, so afterwards "*" alone applies. Setting one path
    // keeps "*" as the fallback for all other paths.
    if (*path == QLatin1String("*"))
        m_behaviours.clear();
    m_behaviours[path->toStdString()] = behaviour;
    return true;
}

// Copies and transfers are reset without holding m_mutex. Clearing the connections means every PC
// has to shake hands again.
void SimPhoneFileService::reset()
{
    m_copies.reset();
    m_transfers.reset();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_behaviours.clear();
    m_connections = QJsonObject();
}

QJsonObject SimPhoneFileService::status() const
{
    // The transfer status is read before m_mutex is locked, so the lock is held only while the
    // local state is read.
    const QJsonObject transfers = m_transfers.status();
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
    // The copy jobs' status is the base object, and the other keys are added to it.
    QJsonObject answer = m_copies.status();
    answer.insert(QStringLiteral("switches"), behaviours);
    answer.insert(QStringLiteral("connections"), m_connections);
    answer.insert(QStringLiteral("endpoints"), endpoints);
    // Transfer keys go in last, so they replace any copy or service key with the same name.
    for (auto it = transfers.begin(); it != transfers.end(); ++it)
        answer.insert(it.key(), it.value());
    return answer;
}

// The connection is keyed by the lowercased id, so matching is case-insensitive. A second
// hand-shake from the same PC replaces its record, including the address.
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
    // The reply reads m_identity while the lock is still held, so it matches what identity()
    // returns at that moment.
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

// A missing or empty "toDeviceId" answers 0, and so does an id that matches this phone ignoring
// case. identity() takes m_mutex itself, so no lock is held here.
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

// Categories are listed in the order the storage returns them.
void SimPhoneFileService::listCategory(httplib::Response& response)
{
    QJsonArray categories;
    for (int category : m_storage->categories())
        categories.append(category);
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("categories"), categories}});
}

// The album category is listed by "collectionId" instead of "path". Its entries carry a photo "id"
// and "name", not a phone path.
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
    // An existing file, not only a missing path, is answered with "no such folder".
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
            // The link's phone path is resolved again only to learn whether it is accepted. The
            // returned local path is ignored, and any error hides the entry.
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
    // A missing or non-integer category also fails, because an empty optional never equals
    // kAlbumCategory.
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

// Maps resolve's errors onto replies. A nullopt result means the response is already set, so
// callers simply return.
std::optional<QString> SimPhoneFileService::resolveOrReply(int category, const QString& phonePath,
                                                           httplib::Response& response) const
{
    SimPhoneStorage::PathError error;
    const QString local = m_storage->resolve(category, phonePath, &error);
    switch (error) {
    case SimPhoneStorage::PathError::UnknownCategory:
        badRequest(response, QStringLiteral("no category %1").arg(category));
        return std::nullopt;
    case SimPhoneStorage::PathError::Malformed:
    case SimPhoneStorage::PathError::Escapes:
        SimHttp::replyError(response, kCodePathRefused, QStringLiteral("path refused"));
        return std::nullopt;
    case SimPhoneStorage::PathError::None:
        break;
    }
    return local;
}

// Every entry is resolved and checked before any result is returned, so handlers change nothing
// when one entry is bad. phonePaths is filled in step with the result, so the same index refers to
// the same entry in both lists.
std::optional<QStringList> SimPhoneFileService::sourcesOrReply(int category, const QJsonValue& entries,
                                                               httplib::Response& response,
                                                               QStringList* phonePaths) const
{
    if (!entries.isArray() || entries.toArray().isEmpty()) {
        badRequest(response, QStringLiteral("a non-empty array of {\"path\": string} is required"));
        return std::nullopt;
    }
    QStringList locals;
    for (const QJsonValue& value : entries.toArray()) {
        const std::optional<QString> path = SimJson::stringValue(value.toObject().value(QStringLiteral("path")));
        if (!path) {
            badRequest(response, QStringLiteral("every entry needs \"path\" (string)"));
            return std::nullopt;
        }
        const std::optional<QString> local = resolveOrReply(category, *path, response);
        if (!local)
            return std::nullopt;
        // The top of a category is not something to delete, move or copy away.
        if (*local == m_storage->categoryDir(category)) {
            SimHttp::replyError(response, kCodePathRefused, QStringLiteral("the category's top cannot be changed"));
            return std::nullopt;
        }
        // QFileInfo::exists follows links, so a link whose target is gone would look missing. The
        // isSymLink test keeps such a link as a valid source.
        if (!QFileInfo::exists(*local) && !QFileInfo(*local).isSymLink()) {
            SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no such file: %1").arg(*path));
            return std::nullopt;
        }
        locals.append(*local);
        if (phonePaths)
            phonePaths->append(*path);
    }
    return locals;
}

// Each target is the destination folder plus the source's file name, and no target may already
// exist. Targets are also checked against each other: sending a/x.txt and b/x.txt to the same
// folder refuses the second with "x.txt exists".
std::optional<QStringList> SimPhoneFileService::targetsOrReply(const QStringList& sources, int dstCategory,
                                                               const QJsonValue& dst,
                                                               httplib::Response& response) const
{
    const std::optional<QString> dstPath = SimJson::stringValue(dst);
    if (!dstPath) {
        badRequest(response, QStringLiteral("\"dst\" (string) is required"));
        return std::nullopt;
    }
    const std::optional<QString> folder = resolveOrReply(dstCategory, *dstPath, response);
    if (!folder)
        return std::nullopt;
    if (!QFileInfo(*folder).isDir()) {
        SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no such folder: %1").arg(*dstPath));
        return std::nullopt;
    }
    // Canonical paths resolve links and "..", so a folder reached through a link is still
    // recognised as itself.
    const QString canonicalFolder = QFileInfo(*folder).canonicalFilePath();
    QStringList targets;
    for (const QString& source : sources) {
        const QFileInfo info(source);
        const QString target = *folder + QLatin1Char('/') + info.fileName();
        // A folder cannot go into itself or below itself.
        const QString canonicalSource = info.canonicalFilePath();
        // The trailing '/' stops a sibling such as /data/AB from matching the source /data/A.
        // Moving /data/A into /data/A/B is refused, because /data/A/B starts with /data/A/.
        if (info.isDir() && (canonicalFolder == canonicalSource ||
                             canonicalFolder.startsWith(canonicalSource + QLatin1Char('/')))) {
            SimHttp::replyError(response, kCodeAlreadyExists,
                                QStringLiteral("%1 cannot go into itself").arg(info.fileName()));
            return std::nullopt;
        }
        if (QFileInfo::exists(target) || QFileInfo(target).isSymLink() || targets.contains(target)) {
            SimHttp::replyError(response, kCodeAlreadyExists, QStringLiteral("%1 exists").arg(info.fileName()));
            return std::nullopt;
        }
        targets.append(target);
    }
    return targets;
}

// Answers one object per requested path, in request order, each with its entries and total size.
// For example, a folder holding a.txt (10 bytes) and sub/b.txt (20 bytes) gives three entries
// (a.txt, sub and sub/b.txt) and size 30. The folder itself is not listed among its own entries.
void SimPhoneFileService::getMultiSubPaths(const QJsonObject& body, httplib::Response& response)
{
    const std::optional<int> category = SimJson::intValue(body.value(QStringLiteral("category")));
    const QJsonValue files = body.value(QStringLiteral("files"));
    if (!category || !files.isArray()) {
        badRequest(response, QStringLiteral("\"category\" (int) and \"files\" (array of paths) are required"));
        return;
    }
    QJsonArray data;
    for (const QJsonValue& value : files.toArray()) {
        const std::optional<QString> path = SimJson::stringValue(value);
        if (!path) {
            badRequest(response, QStringLiteral("\"files\" holds path strings"));
            return;
        }
        const std::optional<QString> local = resolveOrReply(*category, *path, response);
        if (!local)
            return;
        const QFileInfo top(*local);
        // exists follows links, so a requested path that is a broken link is reported as not
        // found.
        if (!top.exists()) {
            SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no such file: %1").arg(*path));
            return;
        }
        // A file stands for itself; a folder for everything below it, folders before
        // their contents. Links are not followed.
        QJsonArray entries;
        qint64 size = 0;
        if (!top.isDir()) {
            entries.append(fileEntry(*m_storage, *category, top));
            size = top.size();
        } else {
            QDirIterator it(*local, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                it.next();
                const QFileInfo info = it.fileInfo();
                if (info.isSymLink()) {
                    SimPhoneStorage::PathError linkError;
                    m_storage->resolve(*category, m_storage->phonePath(*category, info.absoluteFilePath()),
                                       &linkError);
                    // Entries whose path the storage refuses are left out of both the list and the
                    // size.
                    if (linkError != SimPhoneStorage::PathError::None)
                        continue;
                }
                entries.append(fileEntry(*m_storage, *category, info));
                if (!info.isDir())
                    size += info.size();
            }
        }
        data.append(QJsonObject{{QStringLiteral("files"), entries}, {QStringLiteral("size"), size}});
    }
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("data"), data}});
}

// Only one level is created: mkdir, not mkpath, is used, so the parent folder must already exist.
// A broken link at the path counts as taken.
void SimPhoneFileService::newFolder(const QJsonObject& body, httplib::Response& response)
{
    const std::optional<int> category = SimJson::intValue(body.value(QStringLiteral("category")));
    const std::optional<QString> path = SimJson::stringValue(body.value(QStringLiteral("path")));
    if (!category || !path) {
        badRequest(response, QStringLiteral("\"category\" (int) and \"path\" (string) are required"));
        return;
    }
    const std::optional<QString> local = resolveOrReply(*category, *path, response);
    if (!local)
        return;
    const QFileInfo info(*local);
    if (info.exists() || info.isSymLink()) {
        SimHttp::replyError(response, kCodeAlreadyExists, QStringLiteral("%1 exists").arg(*path));
        return;
    }
    if (!QFileInfo(info.absolutePath()).isDir()) {
        SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no such folder: %1").arg(info.absolutePath()));
        return;
    }
    if (!QDir().mkdir(*local)) {
        SimHttp::replyError(response, kCodeStorageFailed, QStringLiteral("cannot create %1").arg(*path));
        return;
    }
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}});
}

void SimPhoneFileService::renameFile(const QJsonObject& body, httplib::Response& response)
{
    const std::optional<int> category = SimJson::intValue(body.value(QStringLiteral("category")));
    const std::optional<QString> path = SimJson::stringValue(body.value(QStringLiteral("path")));
    const std::optional<QString> name = SimJson::stringValue(body.value(QStringLiteral("name")));
    if (!category || !path || !name) {
        badRequest(response, QStringLiteral("\"category\" (int), \"path\" and \"name\" (strings) are required"));
        return;
    }
    const std::optional<QString> local = resolveOrReply(*category, *path, response);
    if (!local)
        return;
    // A new name is one name: it cannot climb, descend or leave the folder.
    if (name->isEmpty() || *name == QLatin1String(".") || *name == QLatin1String("..") ||
        name->contains(QLatin1Char('/')) || name->contains(QLatin1Char('\\')) || name->contains(QChar(0)) ||
        *local == m_storage->categoryDir(*category)) {
        SimHttp::replyError(response, kCodePathRefused, QStringLiteral("name refused"));
        return;
    }
    const QFileInfo source(*local);
    if (!source.exists() && !source.isSymLink()) {
        SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no such file: %1").arg(*path));
        return;
    }
    // The new path is rebuilt from the parent's phone path and resolved again, so the target gets
    // the same path checks as any request.
    const QString parentPhonePath = m_storage->phonePath(*category, source.absolutePath());
    const std::optional<QString> target =
        resolveOrReply(*category, parentPhonePath + QLatin1Char('/') + *name, response);
    if (!target)
        return;
    if (QFileInfo::exists(*target) || QFileInfo(*target).isSymLink()) {
        SimHttp::replyError(response, kCodeAlreadyExists, QStringLiteral("%1 exists").arg(*name));
        return;
    }
    if (!QDir().rename(*local, *target)) {
        SimHttp::replyError(response, kCodeStorageFailed, QStringLiteral("cannot rename %1").arg(*path));
        return;
    }
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}});
}

void SimPhoneFileService::deleteFile(const QJsonObject& body, httplib::Response& response)
{
    const std::optional<int> category = SimJson::intValue(body.value(QStringLiteral("category")));
    if (!category) {
        badRequest(response, QStringLiteral("\"category\" (int) is required"));
        return;
    }
    if (*category == SimPhoneStorage::kAlbumCategory) {
        // Albums are deleted by photo id, not by path. The "files" array carries "fileId" entries.
        deletePhotos(body.value(QStringLiteral("files")).toArray(), response);
        return;
    }
    QStringList phonePaths;
    const std::optional<QStringList> locals =
        sourcesOrReply(*category, body.value(QStringLiteral("files")), response, &phonePaths);
    if (!locals)
        return;
    // Everything was checked first, so a refused entry deletes nothing.
    QJsonArray deleted;
    for (int i = 0; i < locals->size(); ++i) {
        const QFileInfo info(locals->at(i));
        // A link goes, never what it points to.
        const bool ok = info.isDir() && !info.isSymLink() ? QDir(info.absoluteFilePath()).removeRecursively()
                                                          : QFile::remove(info.absoluteFilePath());
        if (!ok) {
            // Deletion stops at the first failure. The reply keeps HTTP 200, carries
            // kCodeStorageFailed, and lists the entries already deleted, which cannot be undone.
            SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), kCodeStorageFailed},
                                                     {QStringLiteral("msg"), QStringLiteral("cannot delete %1")
                                                                                 .arg(phonePaths.at(i))},
                                                     {QStringLiteral("files"), deleted}});
            return;
        }
        deleted.append(QJsonObject{{QStringLiteral("path"), phonePaths.at(i)}});
    }
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("files"), deleted}});
}

void SimPhoneFileService::deletePhotos(const QJsonArray& entries, httplib::Response& response)
{
    QStringList ids;
    // A "files" value that is not an array becomes an empty array, so it ends in the non-empty
    // check below rather than in a type error.
    for (const QJsonValue& value : entries) {
        const std::optional<QString> id = SimJson::stringValue(value.toObject().value(QStringLiteral("fileId")));
        if (!id) {
            badRequest(response, QStringLiteral("every entry needs \"fileId\" (string)"));
            return;
        }
        ids.append(*id);
    }
    if (ids.isEmpty()) {
        badRequest(response, QStringLiteral("a non-empty array of {\"fileId\": string} is required"));
        return;
    }
    // Ids are looked up across all albums. If two photos share an id, the one inserted last is the
    // one kept in the map.
    QMap<QString, QString> files; // photo id -> local file
    for (const SimPhoneStorage::Album& album : m_storage->albums()) {
        for (const SimPhoneStorage::Photo& photo : m_storage->photos(album))
            files.insert(photo.id, photo.file.absoluteFilePath());
    }
    // Every id is confirmed before any file is removed, so an unknown id deletes nothing.
    for (const QString& id : ids) {
        if (!files.contains(id)) {
            SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no such photo: %1").arg(id));
            return;
        }
    }
    QJsonArray deleted;
    for (const QString& id : ids) {
        if (!QFile::remove(files.value(id))) {
            SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), kCodeStorageFailed},
                                                     {QStringLiteral("files"), deleted}});
            return;
        }
        deleted.append(QJsonObject{{QStringLiteral("fileId"), id}});
    }
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("files"), deleted}});
}

// Sources are checked before targets, because targets are named after the resolved sources.
// transfer.phonePaths is filled directly by sourcesOrReply, so it lines up with sources and
// targets.
std::optional<SimPhoneFileService::Transfer> SimPhoneFileService::transferOrReply(const QJsonObject& body,
                                                                                int srcCategory, int dstCategory,
                                                                                httplib::Response& response) const
{
    Transfer transfer;
    const std::optional<QStringList> sources =
        sourcesOrReply(srcCategory, body.value(QStringLiteral("src")), response, &transfer.phonePaths);
    if (!sources)
        return std::nullopt;
    const std::optional<QStringList> targets =
        targetsOrReply(*sources, dstCategory, body.value(QStringLiteral("dst")), response);
    if (!targets)
        return std::nullopt;
    transfer.sources = *sources;
    transfer.targets = *targets;
    return transfer;
}

void SimPhoneFileService::moveFile(const QJsonObject& body, httplib::Response& response)
{
    const std::optional<int> srcCategory = SimJson::intValue(body.value(QStringLiteral("srcCategory")));
    const std::optional<int> dstCategory = SimJson::intValue(body.value(QStringLiteral("dstCategory")));
    if (!srcCategory || !dstCategory) {
        badRequest(response, QStringLiteral("\"srcCategory\" and \"dstCategory\" (int) are required"));
        return;
    }
    const std::optional<Transfer> transfer = transferOrReply(body, *srcCategory, *dstCategory, response);
    if (!transfer)
        return;
    const QStringList& phonePaths = transfer->phonePaths;
    const QStringList* sources = &transfer->sources;
    const QStringList* targets = &transfer->targets;
    QJsonArray moved;
    for (int i = 0; i < sources->size(); ++i) {
        // Entries are renamed one at a time. On failure the reply lists only the entries already
        // moved, and those stay at their new place.
        if (!QDir().rename(sources->at(i), targets->at(i))) {
            SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), kCodeStorageFailed},
                                                     {QStringLiteral("files"), moved}});
            return;
        }
        moved.append(QJsonObject{{QStringLiteral("path"), phonePaths.at(i)}});
    }
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("files"), moved}});
}

void SimPhoneFileService::copyFile(const QJsonObject& body, httplib::Response& response)
{
    const std::optional<QString> taskId = SimJson::stringValue(body.value(QStringLiteral("taskid")));
    const std::optional<int> srcCategory = SimJson::intValue(body.value(QStringLiteral("srcCategory")));
    const std::optional<int> dstCategory = SimJson::intValue(body.value(QStringLiteral("dstCategory")));
    // An empty taskid is refused, because the id is what later progress and cancel calls use.
    if (!taskId || taskId->isEmpty() || !srcCategory || !dstCategory) {
        badRequest(response,
                   QStringLiteral("\"taskid\" (string), \"srcCategory\" and \"dstCategory\" (int) are required"));
        return;
    }
    const std::optional<Transfer> transfer = transferOrReply(body, *srcCategory, *dstCategory, response);
    if (!transfer)
        return;
    const QStringList& phonePaths = transfer->phonePaths;
    const QStringList* sources = &transfer->sources;
    const QStringList* targets = &transfer->targets;
    std::vector<SimPhoneCopyJobs::Entry> entries;
    for (int i = 0; i < sources->size(); ++i)
        entries.push_back(SimPhoneCopyJobs::Entry{phonePaths.at(i), sources->at(i), targets->at(i)});
    // start refuses only an id whose job is still running. An ended job's id may be reused.
    if (!m_copies.start(*taskId, entries)) {
        SimHttp::replyError(response, kCodeAlreadyExists, QStringLiteral("copy %1 is running").arg(*taskId));
        return;
    }
    // The first progress answer is sent with the reply. value_or yields an empty list if the job
    // is no longer known.
    const QJsonArray files = m_copies.progress(*taskId).value_or(QJsonArray());
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("files"), files}});
}

void SimPhoneFileService::copyFileProgress(const QJsonObject& body, httplib::Response& response)
{
    const std::optional<QString> taskId = SimJson::stringValue(body.value(QStringLiteral("taskid")));
    if (!taskId) {
        badRequest(response, QStringLiteral("\"taskid\" (string) is required"));
        return;
    }
    SimPhoneCopyJobs::State state = SimPhoneCopyJobs::State::Running;
    const std::optional<QJsonArray> files = m_copies.progress(*taskId, &state);
    // An unknown id gets not-found, and so does a finished id once newer jobs have pushed it past
    // the kKeptJobs jobs that are kept.
    if (!files) {
        SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no copy %1").arg(*taskId));
        return;
    }
    // Only a failed copy carries an error code. Finished and cancelled jobs answer 0, and the
    // outcome shows only in "state".
    const int code = state == SimPhoneCopyJobs::State::Failed ? kCodeStorageFailed : 0;
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), code},
                                             {QStringLiteral("state"), SimPhoneCopyJobs::stateName(state)},
                                             {QStringLiteral("files"), *files}});
}

void SimPhoneFileService::cancelCopyFile(const QJsonObject& body, httplib::Response& response)
{
    const std::optional<QString> taskId = SimJson::stringValue(body.value(QStringLiteral("taskid")));
    if (!taskId) {
        badRequest(response, QStringLiteral("\"taskid\" (string) is required"));
        return;
    }
    // Cancelling a job that has already ended still succeeds and answers 0. Only an unknown id is
    // refused.
    if (!m_copies.cancel(*taskId)) {
        SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no copy %1").arg(*taskId));
        return;
    }
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}});
}
