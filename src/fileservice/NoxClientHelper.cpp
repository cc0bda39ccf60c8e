/*
 * Sends the desktop's requests to a phone, either straight to its LAN address or through the relay
 * server, and turns each JSON answer into the typed values the caller's callback takes. Each
 * operation first stores its callback in a map keyed by request kind, so a newer call of the same
 * kind replaces the older callback. It then posts through send, which attaches a NoxRequestRecord
 * holding the kind, the caller's id and parameters. handleFinished and handleTimeout route each
 * record by kind: downloads and uploads go to their own bookkeeping in m_downloads, m_uploads and
 * m_handOvers, and every other kind goes through shapeOf to deliverAnswer or deliverFailure. A
 * streaming upload near its end hands its last part over to a checksum query followed by a
 * buffered upload.
 */
#include "NoxClientHelper.h"

#include <cmath>
#include <limits>
#include <optional>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include "NoxFileCopyInfo.h"
#include "NoxLocalDevice.h"
#include "NoxNetworkObject.h"
#include "NoxRemoteCategory.h"
#include "NoxRemoteFile.h"
#include "NoxRequestRecord.h"
#include "NoxServerConfig.h"
#include "NoxUser.h"
#include "NoxUtils.h"
#include "NoxVersion.h"

namespace {

// LAN paths are appended to the phone's base URL by lanUrl; relay paths are appended to
// relayBase().
const QString kFilePath = QStringLiteral("/file/v2/");
const QString kMsgPath = QStringLiteral("/msg/");
const QString kRelayOperation = QStringLiteral("noxdisk/operation");
const QString kRelayConnect = QStringLiteral("msg/connect");
const QString kRelayVersionError = QStringLiteral("version/error");
const QString kAskNetworkPath = QStringLiteral("/zavorir/network/ask");

// What a callback receives, by request kind.
enum class Shape
{
    Code,
    Url,
    Files,
    SubPaths,
    Categories,
    Copies,
    Connect,
    Network,
    Checksum,
    Object,
};

// Chooses which callback map and which argument list a kind's answer uses. Any kind not listed,
// for example LanNewFolder, the photo skips or the transfer kinds, falls to Code, which is also
// the map callResult uses. A new kind whose callback takes more than (id, code) must be added
// here, or its own map is never consulted.
Shape shapeOf(int kind)
{
    switch (kind) {
    case NoxClientHelper::LanListCategory:
    case NoxClientHelper::RelayListCategory:
        return Shape::Categories;
    case NoxClientHelper::LanGetDirectory:
    case NoxClientHelper::RelayGetDirectory:
    case NoxClientHelper::LanGetCollections:
    case NoxClientHelper::RelayGetCollections:
    case NoxClientHelper::LanGetCollectionFiles:
    case NoxClientHelper::RelayGetCollectionFiles:
    case NoxClientHelper::LanDeleteFile:
    case NoxClientHelper::RelayDeleteFile:
    case NoxClientHelper::LanDeleteFileById:
    case NoxClientHelper::RelayDeleteFileById:
    case NoxClientHelper::LanMoveFile:
    case NoxClientHelper::RelayMoveFile:
        return Shape::Files;
    case NoxClientHelper::LanGetMultiSubPaths:
    case NoxClientHelper::RelayGetMultiSubPaths:
        return Shape::SubPaths;
    case NoxClientHelper::LanCopyFile:
    case NoxClientHelper::LanCopyFileProgress:
        return Shape::Copies;
    case NoxClientHelper::LanAccessable:
        return Shape::Url;
    case NoxClientHelper::LanDesktopStartConnect:
        return Shape::Connect;
    case NoxClientHelper::AccountAskNetwork:
        return Shape::Network;
    case NoxClientHelper::LanChecksum:
    case NoxClientHelper::RelayChecksum:
        return Shape::Checksum;
    case NoxClientHelper::LanPhotoList:
    case NoxClientHelper::RelayPhotoList:
    case NoxClientHelper::LanPhotoAsk:
    case NoxClientHelper::RelayPhotoAsk:
    case NoxClientHelper::LanPhotoTransfer:
    case NoxClientHelper::RelayPhotoTransfer:
        return Shape::Object;
    default:
        return Shape::Code;
    }
}

// Operations whose callers tell an older phone app (status 404 with a page) from a phone
// that does not answer.
bool reportsUnknownRequest(int kind)
{
    // Only these kinds turn a non-200 status without usable JSON into kCodeUnknownRequest. For
    // every other kind the same case reads as kCodeNoAnswer.
    return kind == NoxClientHelper::LanDesktopStartConnect || kind == NoxClientHelper::LanGetCollectionFiles ||
           kind == NoxClientHelper::RelayGetCollectionFiles || kind == NoxClientHelper::LanAccessable ||
           kind == NoxClientHelper::LanChecksum || kind == NoxClientHelper::RelayChecksum ||
           kind == NoxClientHelper::LanPhotoList || kind == NoxClientHelper::RelayPhotoList ||
           kind == NoxClientHelper::LanPhotoTransfer || kind == NoxClientHelper::RelayPhotoTransfer;
}

// Readers for values from the phone: a wrong type or an out-of-range number reads as the
// default, never as an undefined conversion.
int intOf(const QJsonValue& value, int fallback)
{
    // Only JSON numbers count. A string such as "12" reads as the fallback.
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    // The range is tested on the double before the cast. 3.5, 3e10 and NaN all give the fallback
    // instead of a conversion whose result the language leaves undefined.
    if (number != std::floor(number) || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max())
        return fallback;
    return int(number);
}

qint64 int64Of(const QJsonValue& value, qint64 fallback = 0)
{
    if (!value.isDouble())
        return fallback;
    // The fraction is dropped first, so 12.9 reads as 12. The negated form of the test also sends
    // NaN to the fallback, because every comparison with NaN is false.
    const double number = std::trunc(value.toDouble());
    // 2^63 itself is not representable; stay strictly below it.
    if (!(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
        return fallback;
    return qint64(number);
}

QString stringOf(const QJsonValue& value)
{
    return value.isString() ? value.toString() : QString();
}

// "port" arrives as a number or as decimal text, depending on the server's version.
int portOf(const QJsonValue& value)
{
    if (value.isString()) {
        bool ok = false;
        // "8080" gives 8080 and "80a" gives -1. A JSON number goes through intOf with -1 as its
        // fallback.
        const int port = value.toString().toInt(&ok);
        return ok ? port : -1;
    }
    return intOf(value, -1);
}

int codeOf(const QJsonObject& answer)
{
    // A missing or non-integer "code" reads as kCodeMissing, so it is never mistaken for 0,
    // success.
    return intOf(answer.value(QStringLiteral("code")), NoxClientHelper::kCodeMissing);
}

QJsonObject parseObject(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // A parse error or a top-level array gives an empty object. Every caller treats an empty
    // object as no usable answer.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QJsonObject();
    return document.object();
}

QList<NoxRemoteFile*>* listingFiles(const QJsonArray& entries)
{
    // The list and every file in it are new objects. They pass to the callback with the answer;
    // when no callback takes them, deleteList frees them.
    auto* files = new QList<NoxRemoteFile*>;
    for (const QJsonValue& value : entries) {
        if (!value.isObject())
            continue;
        const QJsonObject entry = value.toObject();
        // Entries that are not objects are skipped. A listing entry has no id, and a missing
        // "type" reads as 0, which makes an unknown file.
        files->append(new NoxRemoteFile(
            QString(), stringOf(entry.value(QStringLiteral("path"))), intOf(entry.value(QStringLiteral("type")), 0),
            int64Of(entry.value(QStringLiteral("size"))), int64Of(entry.value(QStringLiteral("lastTime")))));
    }
    return files;
}

template<class T> void deleteList(QList<T*>* list)
{
    // A null list is accepted, so every delivery path can free its list the same way.
    if (!list)
        return;
    qDeleteAll(*list);
    delete list;
}

// Calls the stored callback of kind, or frees what it would have received.
template<class Callback, class... Args>
bool callStored(const std::map<int, Callback>& callbacks, int kind, Args&&... args)
{
    // A missing or empty callback returns false. Callers that built lists for it then free those
    // lists themselves.
    const auto found = callbacks.find(kind);
    if (found == callbacks.end() || !found->second)
        return false;
    // A copy: the callback may replace the stored one while it runs.
    const Callback callback = found->second;
    // The arguments are forwarded as given, so the callback receives the freshly built lists and
    // takes their ownership.
    callback(std::forward<Args>(args)...);
    return true;
}

} // namespace

NoxClientHelper::NoxClientHelper() = default;

QString NoxClientHelper::relayBase()
{
    // Every relay path hangs off this base. Relay requests keep it as parameter 0, as LAN requests
    // keep the phone's base URL.
    return NoxServerConfig::relayUrl() + QStringLiteral("/noxdisk/");
}

QMap<QString, QString> NoxClientHelper::routingHeaders()
{
    // The same three headers name this user and this PC on every request. The relay adds the
    // target with relayHeaders.
    const NoxLocalDevice* pc = NoxLocalDevice::instance();
    return QMap<QString, QString>{
        {QStringLiteral("noxuid"), QString::number(NoxUser::instance()->id())},
        {QStringLiteral("deviceId"), pc->deviceName()},
        {QStringLiteral("deviceType"), QString::number(pc->deviceType())},
    };
}

QMap<QString, QString> NoxClientHelper::relayHeaders(const Target& target)
{
    // Copies the routing headers and adds the destination phone's user, device id and device type.
    QMap<QString, QString> headers = routingHeaders();
    headers.insert(QStringLiteral("toUid"), QString::number(target.toUid));
    headers.insert(QStringLiteral("toDeviceId"), target.toDeviceId);
    headers.insert(QStringLiteral("toDeviceType"), QString::number(target.toDeviceType));
    return headers;
}

QString NoxClientHelper::lanUrl(const QString& baseUrl, const QString& path)
{
    QString base = baseUrl;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + path;
}

NoxRequestRecord* NoxClientHelper::send(int kind, int id, const QString& url, const QJsonObject& body,
                                        const QMap<QString, QString>& headers, const QVariantList& params)
{
    // Parameters keep their order. deliverAnswer reads index 0 for Url answers and index 1 for
    // Network answers.
    auto* record = new NoxRequestRecord(kind, id);
    for (const QVariant& param : params)
        record->addParam(param);
    // Each request gets the same inactivity time-out. handleTimeout later reports its expiry like
    // a missing answer.
    record->setTimeout(kRequestTimeoutMs);
    postJson(body, url, record, &headers);
    return record;
}

void NoxClientHelper::sendLan(int kind, int id, const QString& baseUrl, const QString& path, const QJsonObject& body,
                              QVariantList params)
{
    // Puts the base URL first, so stringParam(0) of any LAN record is the phone's address.
    // accessable's answer hands it back.
    params.prepend(baseUrl);
    send(kind, id, lanUrl(baseUrl, path), body, routingHeaders(), params);
}

void NoxClientHelper::sendRelayOperation(int kind, int id, const Target& target, const QString& cmd, QJsonObject body,
                                         QVariantList params)
{
    // body arrives by value, so "cmd" goes into a copy. The relay reads the operation's name from
    // this key.
    body.insert(QStringLiteral("cmd"), cmd);
    params.prepend(relayBase());
    send(kind, id, relayBase() + kRelayOperation, body, relayHeaders(target), params);
}

void NoxClientHelper::sendConnectMessage(int kind, int id, QJsonObject body)
{
    // Connection messages name their target in the body, so only the routing headers go with them.
    send(kind, id, relayBase() + kRelayConnect, body, routingHeaders(), {relayBase()});
}

QJsonArray NoxClientHelper::entryArray(const QString& key, const QStringList& values)
{
    // ["a", "b"] with key "path" gives [{"path":"a"},{"path":"b"}].
    QJsonArray entries;
    for (const QString& value : values)
        entries.append(QJsonObject{{key, value}});
    return entries;
}

QJsonObject NoxClientHelper::listingBody(int category, const QString& path, const QString& collectionId, int* form)
{
    // Picks one of three request forms through form. A non-album category lists a folder by path.
    // The album category with no collectionId lists the albums. With a collectionId it lists that
    // album's photos. For example, category kAlbumCategory and collectionId "" give
    // LanGetCollections.
    if (category != kAlbumCategory) {
        *form = LanGetDirectory;
        return QJsonObject{{QStringLiteral("category"), category}, {QStringLiteral("path"), path}};
    }
    if (collectionId.isEmpty()) {
        *form = LanGetCollections;
        return QJsonObject{{QStringLiteral("category"), category}};
    }
    *form = LanGetCollectionFiles;
    return QJsonObject{{QStringLiteral("category"), category}, {QStringLiteral("collectionId"), collectionId}};
}

// LAN form.

void NoxClientHelper::listCategoryV2(int id, const QString& url, CategoryCallback callback)
{
    m_categoryCallbacks[LanListCategory] = std::move(callback);
    // The phone app expects a body, and this one says nothing.
    sendLan(LanListCategory, id, url, kFilePath + QStringLiteral("listCategory"),
            QJsonObject{{QStringLiteral("xxx"), QStringLiteral("xxx")}});
}

void NoxClientHelper::getDirectoryV2(int id, const QString& url, int category, const QString& path,
                                     const QString& collectionId, FileListCallback callback)
{
    int form = LanGetDirectory;
    const QJsonObject body = listingBody(category, path, collectionId, &form);
    // The callback is stored under the chosen form, because deliverAnswer parses collections,
    // collection files and folder listings differently by kind.
    m_fileListCallbacks[form] = std::move(callback);
    // Album photos are asked at "getDirectory" too; the phone tells them apart by the collectionId
    // in the body.
    const QString name = form == LanGetCollections ? QStringLiteral("getCollections") : QStringLiteral("getDirectory");
    sendLan(form, id, url, kFilePath + name, body, {category});
}

void NoxClientHelper::getMultiSubPathsV2(int id, const QString& url, int category, const QStringList& paths,
                                         SubPathsCallback callback)
{
    m_subPathsCallbacks[LanGetMultiSubPaths] = std::move(callback);
    QJsonObject body{{QStringLiteral("category"), category},
                     {QStringLiteral("files"), QJsonArray::fromStringList(paths)}};
    sendLan(LanGetMultiSubPaths, id, url, kFilePath + QStringLiteral("getMultiSubPaths"), body, {category});
}

void NoxClientHelper::newFolderV2(int id, const QString& url, int category, const QString& path, CodeCallback callback)
{
    m_codeCallbacks[LanNewFolder] = std::move(callback);
    sendLan(LanNewFolder, id, url, kFilePath + QStringLiteral("newFolder"),
            QJsonObject{{QStringLiteral("category"), category}, {QStringLiteral("path"), path}}, {category, path});
}

void NoxClientHelper::renameFileV2(int id, const QString& url, int category, const QString& path,
                                   const QString& newName, CodeCallback callback)
{
    m_codeCallbacks[LanRenameFile] = std::move(callback);
    sendLan(LanRenameFile, id, url, kFilePath + QStringLiteral("renameFile"),
            QJsonObject{{QStringLiteral("category"), category},
                        {QStringLiteral("path"), path},
                        {QStringLiteral("name"), newName}},
            {category, path});
}

void NoxClientHelper::deleteFileV2(int id, const QString& url, int category, const QStringList& entries,
                                   FileListCallback callback)
{
    // In the album category files are named by their ids, elsewhere by paths. The kind differs, so
    // the answer is parsed as ids or as paths.
    const bool byId = category == kAlbumCategory;
    const int kind = byId ? LanDeleteFileById : LanDeleteFile;
    m_fileListCallbacks[kind] = std::move(callback);
    const QJsonObject body{
        {QStringLiteral("category"), category},
        {QStringLiteral("files"), entryArray(byId ? QStringLiteral("fileId") : QStringLiteral("path"), entries)}};
    sendLan(kind, id, url, kFilePath + QStringLiteral("deleteFile"), body, {category});
}

void NoxClientHelper::moveFileV2(int id, const QString& url, int srcCategory, const QStringList& srcPaths,
                                 int dstCategory, const QString& dstFolder, FileListCallback callback)
{
    m_fileListCallbacks[LanMoveFile] = std::move(callback);
    const QJsonObject body{{QStringLiteral("srcCategory"), srcCategory},
                           {QStringLiteral("src"), entryArray(QStringLiteral("path"), srcPaths)},
                           {QStringLiteral("dstCategory"), dstCategory},
                           {QStringLiteral("dst"), dstFolder}};
    // Parameter 0 is the base URL and parameter 1 the source category.
    sendLan(LanMoveFile, id, url, kFilePath + QStringLiteral("moveFile"), body, {srcCategory});
}

void NoxClientHelper::copyFileV2(int id, const QString& url, const QString& copyTaskId, int srcCategory,
                                 const QStringList& srcPaths, int dstCategory, const QString& dstFolder,
                                 CopyCallback callback)
{
    m_copyCallbacks[LanCopyFile] = std::move(callback);
    const QJsonObject body{{QStringLiteral("taskid"), copyTaskId},
                           {QStringLiteral("srcCategory"), srcCategory},
                           {QStringLiteral("src"), entryArray(QStringLiteral("path"), srcPaths)},
                           {QStringLiteral("dstCategory"), dstCategory},
                           {QStringLiteral("dst"), dstFolder}};
    // The task id lets copyFileProgressV2 and cancelCopyFileV2 name this copy later.
    sendLan(LanCopyFile, id, url, kFilePath + QStringLiteral("copyFile"), body, {copyTaskId});
}

void NoxClientHelper::copyFileProgressV2(int id, const QString& url, const QString& copyTaskId, CopyCallback callback)
{
    m_copyCallbacks[LanCopyFileProgress] = std::move(callback);
    sendLan(LanCopyFileProgress, id, url, kFilePath + QStringLiteral("copyFileProgress"),
            QJsonObject{{QStringLiteral("taskid"), copyTaskId}}, {copyTaskId});
}

void NoxClientHelper::cancelCopyFileV2(int id, const QString& url, const QString& copyTaskId, CodeCallback callback)
{
    m_codeCallbacks[LanCancelCopyFile] = std::move(callback);
    sendLan(LanCancelCopyFile, id, url, kFilePath + QStringLiteral("cancelCopyFile"),
            QJsonObject{{QStringLiteral("taskid"), copyTaskId}}, {copyTaskId});
}

void NoxClientHelper::accessable(int id, const QString& url, int toUid, const QString& toDeviceId, int toDeviceType,
                                 int type, UrlCallback callback)
{
    m_urlCallbacks[LanAccessable] = std::move(callback);
    sendLan(LanAccessable, id, url, kFilePath + QStringLiteral("accessable"),
            QJsonObject{{QStringLiteral("toUid"), toUid},
                        {QStringLiteral("toDeviceId"), toDeviceId},
                        {QStringLiteral("toDeviceType"), toDeviceType},
                        {QStringLiteral("type"), type}});
}

void NoxClientHelper::desktopStartConnect(int id, const QString& url, ConnectCallback callback)
{
    // The phone's answer names the phone, and deliverAnswer passes it on as Connect values.
    m_connectCallbacks[LanDesktopStartConnect] = std::move(callback);
    const NoxUser* user = NoxUser::instance();
    const NoxLocalDevice* pc = NoxLocalDevice::instance();
    sendLan(LanDesktopStartConnect, id, url, kMsgPath + QStringLiteral("desktopStartConnect"),
            QJsonObject{{QStringLiteral("noxuid"), user->id()},
                        {QStringLiteral("userName"), user->nick()},
                        {QStringLiteral("deviceId"), pc->deviceName()},
                        {QStringLiteral("deviceType"), pc->deviceType()},
                        {QStringLiteral("deviceName"), pc->deviceName()}});
}

void NoxClientHelper::disconnDisk(int id, const QString& url, int toUid, CodeCallback callback)
{
    m_codeCallbacks[LanDisconnDisk] = std::move(callback);
    sendLan(LanDisconnDisk, id, url, kMsgPath + QStringLiteral("disconnDisk"),
            QJsonObject{{QStringLiteral("noxuid"), NoxUser::instance()->id()},
                        {QStringLiteral("deviceId"), NoxLocalDevice::instance()->deviceName()},
                        {QStringLiteral("toUid"), toUid}});
}

// Relay form: the same bodies with the operation's name in "cmd".

void NoxClientHelper::listCategoryV3(int id, int toUid, const QString& toDeviceId, int toDeviceType,
                                     CategoryCallback callback)
{
    m_categoryCallbacks[RelayListCategory] = std::move(callback);
    // The relay form sends no body but its "cmd".
    sendRelayOperation(RelayListCategory, id, {toUid, toDeviceId, toDeviceType}, QStringLiteral("listCategory"),
                       QJsonObject());
}

void NoxClientHelper::getDirectoryV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int category,
                                     const QString& path, const QString& collectionId, FileListCallback callback)
{
    int form = LanGetDirectory;
    const QJsonObject body = listingBody(category, path, collectionId, &form);
    // The LAN form found by listingBody is mapped to the relay's kinds. Album photos keep the
    // command "getDirectory" but get their own kind, so their answer is parsed as photos.
    int kind = RelayGetDirectory;
    QString cmd = QStringLiteral("getDirectory");
    if (form == LanGetCollections) {
        kind = RelayGetCollections;
        cmd = QStringLiteral("getCollections");
    } else if (form == LanGetCollectionFiles) {
        kind = RelayGetCollectionFiles;
    }
    m_fileListCallbacks[kind] = std::move(callback);
    sendRelayOperation(kind, id, {toUid, toDeviceId, toDeviceType}, cmd, body, {category});
}

void NoxClientHelper::getMultiSubPathsV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int category,
                                         const QStringList& paths, SubPathsCallback callback)
{
    m_subPathsCallbacks[RelayGetMultiSubPaths] = std::move(callback);
    sendRelayOperation(RelayGetMultiSubPaths, id, {toUid, toDeviceId, toDeviceType}, QStringLiteral("getMultiSubPaths"),
                       QJsonObject{{QStringLiteral("category"), category},
                                   {QStringLiteral("files"), QJsonArray::fromStringList(paths)}},
                       {category});
}

void NoxClientHelper::newFolderV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int category,
                                  const QString& path, CodeCallback callback)
{
    m_codeCallbacks[RelayNewFolder] = std::move(callback);
    sendRelayOperation(RelayNewFolder, id, {toUid, toDeviceId, toDeviceType}, QStringLiteral("newFolder"),
                       QJsonObject{{QStringLiteral("category"), category}, {QStringLiteral("path"), path}},
                       {category, path});
}

void NoxClientHelper::renameFileV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int category,
                                   const QString& path, const QString& newName, CodeCallback callback)
{
    m_codeCallbacks[RelayRenameFile] = std::move(callback);
    sendRelayOperation(RelayRenameFile, id, {toUid, toDeviceId, toDeviceType}, QStringLiteral("renameFile"),
                       QJsonObject{{QStringLiteral("category"), category},
                                   {QStringLiteral("path"), path},
                                   {QStringLiteral("name"), newName}},
                       {category, path});
}

void NoxClientHelper::deleteFileV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int category,
                                   const QStringList& entries, FileListCallback callback)
{
    const bool byId = category == kAlbumCategory;
    const int kind = byId ? RelayDeleteFileById : RelayDeleteFile;
    m_fileListCallbacks[kind] = std::move(callback);
    const QJsonObject body{
        {QStringLiteral("category"), category},
        {QStringLiteral("files"), entryArray(byId ? QStringLiteral("fileId") : QStringLiteral("path"), entries)}};
    sendRelayOperation(kind, id, {toUid, toDeviceId, toDeviceType}, QStringLiteral("deleteFile"), body, {category});
}

void NoxClientHelper::moveFileV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int srcCategory,
                                 const QStringList& srcPaths, int dstCategory, const QString& dstFolder,
                                 FileListCallback callback)
{
    m_fileListCallbacks[RelayMoveFile] = std::move(callback);
    const QJsonObject body{{QStringLiteral("srcCategory"), srcCategory},
                           {QStringLiteral("src"), entryArray(QStringLiteral("path"), srcPaths)},
                           {QStringLiteral("dstCategory"), dstCategory},
                           {QStringLiteral("dst"), dstFolder}};
    sendRelayOperation(RelayMoveFile, id, {toUid, toDeviceId, toDeviceType}, QStringLiteral("moveFile"), body,
                       {srcCategory});
}

// Connection messages, version report and network query: the target is in the body.

void NoxClientHelper::connectOpen(int id, int toUid, const QString& toDeviceId, int toDeviceType, CodeCallback callback)
{
    m_codeCallbacks[RelayConnectOpen] = std::move(callback);
    // Connection messages go to the relay's connect path, and the body's "cmd" says which step of
    // the connection this is.
    sendConnectMessage(RelayConnectOpen, id,
                       QJsonObject{{QStringLiteral("cmd"), QStringLiteral("OPEN")},
                                   {QStringLiteral("toUid"), toUid},
                                   {QStringLiteral("toDeviceId"), toDeviceId},
                                   {QStringLiteral("toDeviceType"), toDeviceType},
                                   {QStringLiteral("deviceName"), NoxLocalDevice::instance()->deviceName()},
                                   {QStringLiteral("userName"), NoxUser::instance()->nick()}});
}

void NoxClientHelper::connectAnswer(int id, bool accept, const QString& pushId, int toUid, const QString& toDeviceId,
                                    int toDeviceType, CodeCallback callback)
{
    m_codeCallbacks[RelayConnectAnswer] = std::move(callback);
    // A refusal is sent as "REJECT_TOKEN", an acceptance as "ACCEPT". Both carry the pushId of the
    // request they answer.
    sendConnectMessage(
        RelayConnectAnswer, id,
        QJsonObject{{QStringLiteral("cmd"), accept ? QStringLiteral("ACCEPT") : QStringLiteral("REJECT_TOKEN")},
                    {QStringLiteral("pushId"), pushId},
                    {QStringLiteral("toUid"), toUid},
                    {QStringLiteral("toDeviceId"), toDeviceId},
                    {QStringLiteral("toDeviceType"), toDeviceType},
                    {QStringLiteral("deviceName"), NoxLocalDevice::instance()->deviceName()},
                    {QStringLiteral("userName"), NoxUser::instance()->nick()}});
}

void NoxClientHelper::connectDisconnect(int id, int toUid, const QString& toDeviceId, int toDeviceType,
                                        CodeCallback callback)
{
    m_codeCallbacks[RelayConnectDisconnect] = std::move(callback);
    sendConnectMessage(RelayConnectDisconnect, id,
                       QJsonObject{{QStringLiteral("cmd"), QStringLiteral("DISCONNECT")},
                                   {QStringLiteral("toUid"), toUid},
                                   {QStringLiteral("toDeviceId"), toDeviceId},
                                   {QStringLiteral("toDeviceType"), toDeviceType}});
}

void NoxClientHelper::connectDisconnected(int id, const QString& pushId, int toUid, const QString& toDeviceId,
                                          int toDeviceType, CodeCallback callback)
{
    m_codeCallbacks[RelayConnectDisconnected] = std::move(callback);
    sendConnectMessage(RelayConnectDisconnected, id,
                       QJsonObject{{QStringLiteral("cmd"), QStringLiteral("DISCONNECTED")},
                                   {QStringLiteral("pushId"), pushId},
                                   {QStringLiteral("toUid"), toUid},
                                   {QStringLiteral("toDeviceId"), toDeviceId},
                                   {QStringLiteral("toDeviceType"), toDeviceType}});
}

void NoxClientHelper::reportVersionError(int id, CodeCallback callback)
{
    m_codeCallbacks[RelayVersionError] = std::move(callback);
    // The version goes in headers beside the routing ones; the body carries only the fixed error
    // code.
    QMap<QString, QString> headers = routingHeaders();
    headers.insert(QStringLiteral("versionName"), QLatin1String(NoxVersion::kName));
    headers.insert(QStringLiteral("versionCode"), QString::number(NoxVersion::kCode));
    send(RelayVersionError, id, relayBase() + kRelayVersionError,
         QJsonObject{{QStringLiteral("code"), kVersionErrorCode}}, headers, {relayBase()});
}

void NoxClientHelper::askNetwork(int id, int toUid, const QString& toDeviceId, int toDeviceType,
                                 NetworkCallback callback)
{
    m_networkCallbacks[AccountAskNetwork] = std::move(callback);
    // Asked of the account server, not of the phone or the relay. toDeviceId is kept as parameter
    // 1, so the answer can name the phone it is about.
    const QString url = NoxServerConfig::accountUrl();
    send(AccountAskNetwork, id, url + kAskNetworkPath,
         QJsonObject{{QStringLiteral("cmd"), QStringLiteral("askNetwork")},
                     {QStringLiteral("toUid"), toUid},
                     {QStringLiteral("toDeviceId"), toDeviceId},
                     {QStringLiteral("toDeviceType"), toDeviceType}},
         routingHeaders(), {url, toDeviceId});
}

// Answers.

void NoxClientHelper::handleFinished(QNetworkReply* reply)
{
    // A reply without a record has nothing to report to and is only released.
    NoxRequestRecord* found = recordOf(reply);
    if (!found) {
        reply->deleteLater();
        return;
    }
    // Downloads and uploads keep their own state in m_downloads and m_uploads and finish there.
    // Buffered uploads count as uploads too.
    if (isDownloadKind(found->type)) {
        finishDownload(reply);
        return;
    }
    if (isUploadKind(found->type)) {
        finishUpload(reply);
        return;
    }
    // Out of the table before any callback runs: a callback may send or abort requests.
    const NoxRequestRecord record = *found;
    // The body is read with the size limit replyLimit picks for this kind. Anything that is not
    // one JSON object becomes an empty answer.
    const QJsonObject answer = parseObject(readReplyBody(reply, replyLimit(record)));
    // Status 0 means no HTTP status arrived, for example when the connection failed.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Looked up while found still identifies the request, before removeRequest takes it out of the
    // table.
    const auto handOver = m_handOvers.find(found);
    removeRequest(reply);
    reply->deleteLater();

    if (handOver != m_handOvers.end()) {
        // The checksum query of an upload's hand-over reports to the upload.
        const Upload upload = handOver->second;
        m_handOvers.erase(handOver);
        // An answer object lets the upload continue. Without one the upload's caller hears
        // kCodeUnknownRequest on a non-200 status, otherwise kCodeNoAnswer, on the streaming kind
        // where its callback is stored.
        if (!answer.isEmpty())
            continueUpload(record.id, upload, answer);
        else
            callResult(upload.streamingKind, record.id,
                       status != 0 && status != 200 ? kCodeUnknownRequest : kCodeNoAnswer);
        return;
    }
    if (!answer.isEmpty()) {
        deliverAnswer(record, answer);
        return;
    }
    // An unusable answer. With a status other than 200 the phone's service does not know
    // the request; the operations whose callers care hear -2, every other one fails like a
    // time-out rather than never hearing back.
    const bool unknownRequest = status != 0 && status != 200;
    // A 404 page for LanChecksum gives kCodeUnknownRequest. The same page for LanNewFolder gives
    // kCodeNoAnswer, and so does status 0 for any kind.
    deliverFailure(record, unknownRequest && reportsUnknownRequest(record.type) ? kCodeUnknownRequest : kCodeNoAnswer);
}

qint64 NoxClientHelper::replyLimit(const NoxRequestRecord& record) const
{
    // The photo backup's album list and transfer answers name every photo of the phone.
    constexpr int kPhotoListKinds[] = {103001, 103003, 206001, 206003};
    // These numbers are compared with the kind directly and get the listing limit before the shape
    // is asked.
    for (int kind : kPhotoListKinds) {
        if (record.type == kind)
            return kMaxListingReplyBytes;
    }
    // File lists, sub-path lists and copy lists can be long and get the larger listing limit.
    // Every other kind keeps the base class's limit.
    switch (shapeOf(record.type)) {
    case Shape::Files:
    case Shape::SubPaths:
    case Shape::Copies:
        return kMaxListingReplyBytes;
    default:
        return NoxNetworkHelper::replyLimit(record);
    }
}

void NoxClientHelper::handleTimeout(QNetworkReply* reply)
{
    // The reply is released at once. Without a record there is no one to tell.
    NoxRequestRecord* found = recordOf(reply);
    reply->deleteLater();
    if (!found)
        return;
    const NoxRequestRecord record = *found;
    // A timed-out download reports kCodeNoAnswer on its own kind. Its QFile object is closed and
    // deleted and the pointer cleared, while the temp file on disk stays.
    const auto download = m_downloads.find(found);
    if (download != m_downloads.end()) {
        // The temp file stays for the next attempt.
        m_downloads.erase(download);
        if (found->file) {
            found->file->close();
            delete found->file;
            found->file = nullptr;
        }
        callResult(record.type, record.id, kCodeNoAnswer);
        return;
    }
    const auto upload = m_uploads.find(found);
    if (upload != m_uploads.end()) {
        // Uploads report on the streaming kind even when this record is the buffered continuation,
        // because both forms store their callbacks under the streaming kind.
        const int kind = upload->second.streamingKind;
        m_uploads.erase(upload);
        callResult(kind, record.id, kCodeNoAnswer);
        return;
    }
    // A hand-over's checksum query that times out ends the upload it belongs to, with
    // kCodeNoAnswer.
    const auto handOver = m_handOvers.find(found);
    if (handOver != m_handOvers.end()) {
        const int kind = handOver->second.streamingKind;
        m_handOvers.erase(handOver);
        callResult(kind, record.id, kCodeNoAnswer);
        return;
    }
    // Every other kind hears back with kCodeNoAnswer and empty values, so a time-out ends each
    // request like an unusable answer.
    deliverFailure(record, kCodeNoAnswer);
}

void NoxClientHelper::deliverAnswer(const NoxRequestRecord& record, const QJsonObject& answer)
{
    const int kind = record.type;
    const int id = record.id;
    // Missing or non-integer codes read as kCodeMissing, and the parsed values still go with them.
    const int code = codeOf(answer);
    switch (shapeOf(kind)) {
    case Shape::Code:
        callStored(m_codeCallbacks, kind, id, code);
        return;
    case Shape::Url:
        // Parameter 0 is the phone's base URL, which sendLan put first.
        callStored(m_urlCallbacks, kind, id, code, record.stringParam(0));
        return;
    case Shape::Categories: {
        auto* categories = new QList<NoxRemoteCategory*>;
        for (const QJsonValue& value : answer.value(QStringLiteral("categories")).toArray()) {
            // Numbers that are negative or not integers are skipped, so [1, "x", 9] gives two
            // categories with their display names.
            const int number = intOf(value, -1);
            if (number >= 0)
                categories->append(new NoxRemoteCategory(number));
        }
        // The callback owns the list when it runs; otherwise the list and its categories are freed
        // here.
        if (!callStored(m_categoryCallbacks, kind, id, code, categories))
            deleteList(categories);
        return;
    }
    case Shape::Files: {
        QList<NoxRemoteFile*>* files = nullptr;
        const QJsonArray entries = answer.value(QStringLiteral("files")).toArray();
        // Albums come from "collections", not "files". The album's id becomes the entry's id and
        // its title the path, shown as its name; its count becomes the size.
        if (kind == LanGetCollections || kind == RelayGetCollections) {
            files = new QList<NoxRemoteFile*>;
            for (const QJsonValue& value : answer.value(QStringLiteral("collections")).toArray()) {
                if (!value.isObject())
                    continue;
                const QJsonObject album = value.toObject();
                // An album is a folder named by its title; its size is its photo count.
                files->append(new NoxRemoteFile(
                    stringOf(album.value(QStringLiteral("id"))), stringOf(album.value(QStringLiteral("title"))),
                    NoxRemoteFile::WireFolder, intOf(album.value(QStringLiteral("count")), 0), 0));
            }
        } else if (kind == LanGetCollectionFiles || kind == RelayGetCollectionFiles) {
            files = new QList<NoxRemoteFile*>;
            for (const QJsonValue& value : entries) {
                if (!value.isObject())
                    continue;
                const QJsonObject photo = value.toObject();
                // Photos come with their own id and their name in place of a path.
                files->append(new NoxRemoteFile(
                    stringOf(photo.value(QStringLiteral("id"))), stringOf(photo.value(QStringLiteral("name"))),
                    intOf(photo.value(QStringLiteral("type")), 0), int64Of(photo.value(QStringLiteral("size"))),
                    int64Of(photo.value(QStringLiteral("lastTime")))));
            }
        } else if (kind == LanDeleteFileById || kind == RelayDeleteFileById) {
            // The answer to a delete by id names only ids, so each entry has an empty path and
            // wire type 0.
            files = new QList<NoxRemoteFile*>;
            for (const QJsonValue& value : entries) {
                if (value.isObject())
                    files->append(new NoxRemoteFile(stringOf(value.toObject().value(QStringLiteral("fileId"))),
                                                    QString(), 0, 0, 0));
            }
        } else {
            files = listingFiles(entries);
        }
        if (!callStored(m_fileListCallbacks, kind, id, code, files))
            deleteList(files);
        return;
    }
    case Shape::SubPaths: {
        auto* files = new QList<NoxRemoteFile*>;
        // total adds up the sizes of all entries, and files collects the files of every entry into
        // one flat list.
        qint64 total = 0;
        for (const QJsonValue& value : answer.value(QStringLiteral("data")).toArray()) {
            // A non-object entry reads as an empty object: size 0 and no files.
            const QJsonObject entry = value.toObject();
            const qint64 size = int64Of(entry.value(QStringLiteral("size")));
            // A hostile sum must not overflow; it saturates instead.
            if (__builtin_add_overflow(total, size, &total))
                total = size > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
            QList<NoxRemoteFile*>* part = listingFiles(entry.value(QStringLiteral("files")).toArray());
            // Only the pointers move into files. The emptied part list is freed, but its files are
            // not.
            files->append(*part);
            delete part;
        }
        if (!callStored(m_subPathsCallbacks, kind, id, code, total, files))
            deleteList(files);
        return;
    }
    case Shape::Copies: {
        auto* copies = new QList<NoxFileCopyInfo*>;
        for (const QJsonValue& value : answer.value(QStringLiteral("files")).toArray()) {
            if (!value.isObject())
                continue;
            const QJsonObject entry = value.toObject();
            const qint64 size = int64Of(entry.value(QStringLiteral("size")));
            // Each copied path becomes an unknown file whose size is also the copy's total. Wire
            // type 0 carries no class.
            auto* file = new NoxRemoteFile(QString(), stringOf(entry.value(QStringLiteral("path"))), 0, size, 0);
            // "progress" is the count of bytes copied so far.
            copies->append(new NoxFileCopyInfo(id, file, size, int64Of(entry.value(QStringLiteral("progress")))));
        }
        if (!callStored(m_copyCallbacks, kind, id, code, copies))
            deleteList(copies);
        return;
    }
    case Shape::Connect:
        // A missing deviceType or appVersion reads as -1, and missing strings read as empty.
        callStored(m_connectCallbacks, kind, id, code, stringOf(answer.value(QStringLiteral("deviceId"))),
                   stringOf(answer.value(QStringLiteral("deviceName"))),
                   intOf(answer.value(QStringLiteral("deviceType")), -1),
                   intOf(answer.value(QStringLiteral("appVersion")), -1));
        return;
    case Shape::Network:
        // The port may come as text or as a number. Parameter 1 is the toDeviceId askNetwork kept,
        // so the callback learns which phone the address belongs to.
        callStored(m_networkCallbacks, kind, id, code, stringOf(answer.value(QStringLiteral("ip"))),
                   portOf(answer.value(QStringLiteral("port"))), record.stringParam(1),
                   intOf(answer.value(QStringLiteral("networkState")), -1));
        return;
    case Shape::Checksum:
        // A missing haveRead reads as -1, not 0, so "no value" stays apart from "nothing held".
        callStored(m_checksumCallbacks, kind, id, code, intOf(answer.value(QStringLiteral("csVersion")), -1),
                   stringOf(answer.value(QStringLiteral("checksum"))),
                   int64Of(answer.value(QStringLiteral("haveRead")), -1));
        return;
    case Shape::Object:
        // Photo exchanges get the whole answer object and read their own keys.
        callStored(m_objectCallbacks, kind, id, code, answer);
        return;
    }
}

void NoxClientHelper::deliverFailure(const NoxRequestRecord& record, int code)
{
    const int kind = record.type;
    const int id = record.id;
    switch (shapeOf(kind)) {
    case Shape::Code:
        callStored(m_codeCallbacks, kind, id, code);
        return;
    case Shape::Url:
        // -2 names the address asked; a time-out carries nothing.
        callStored(m_urlCallbacks, kind, id, code, code == kCodeUnknownRequest ? record.stringParam(0) : QString());
        return;
    case Shape::Categories: {
        auto* categories = new QList<NoxRemoteCategory*>;
        if (!callStored(m_categoryCallbacks, kind, id, code, categories))
            delete categories;
        return;
    }
    case Shape::Files: {
        auto* files = new QList<NoxRemoteFile*>;
        if (!callStored(m_fileListCallbacks, kind, id, code, files))
            delete files;
        return;
    }
    case Shape::SubPaths: {
        auto* files = new QList<NoxRemoteFile*>;
        // The total is -1, so a failure is not read as a folder of 0 bytes.
        if (!callStored(m_subPathsCallbacks, kind, id, code, qint64(-1), files))
            delete files;
        return;
    }
    case Shape::Copies: {
        auto* copies = new QList<NoxFileCopyInfo*>;
        if (!callStored(m_copyCallbacks, kind, id, code, copies))
            delete copies;
        return;
    }
    case Shape::Connect:
        callStored(m_connectCallbacks, kind, id, code, QString(), QString(), -1, -1);
        return;
    case Shape::Network:
        callStored(m_networkCallbacks, kind, id, code, QString(), -1, QString(), -1);
        return;
    case Shape::Checksum:
        callStored(m_checksumCallbacks, kind, id, code, -1, QString(), qint64(-1));
        return;
    case Shape::Object:
        callStored(m_objectCallbacks, kind, id, code, QJsonObject());
        return;
    }
}

// Transfers: downloads with resume, thumbnails, checksum queries, uploads with the hand-over of
// their last part, and the photo-backup exchanges.

namespace {

// LAN photo-backup paths hang off the phone's base URL; the relay forms use kRelayBackup under
// relayBase().
const QString kBackupPath = QStringLiteral("/backup/photo/");
const QString kRelayFile = QStringLiteral("noxdisk/file");
const QString kRelayBackup = QStringLiteral("noxdisk/backup/photo/");
// Appended to a streaming upload's record once its last part goes another way.
constexpr int kHandOverMark = 1;

QString base64Utf8(const QString& text)
{
    // Paths and ids go into headers as base64 of their UTF-8 bytes, so names with non-ASCII
    // letters, such as the album names, fit in a header.
    return QString::fromLatin1(text.toUtf8().toBase64());
}

QString fileNameOf(const QString& path)
{
    // The last part of the local path names the uploaded file on the phone.
    return QFileInfo(path).fileName();
}

// A response header as a 64-bit decimal; nothing when absent or not a number.
std::optional<qint64> headerNumber(const QNetworkReply* reply, const char* name)
{
    // " 123 " reads as 123 after trimming. "abc" or an absent header gives no value.
    if (!reply->hasRawHeader(name))
        return std::nullopt;
    bool ok = false;
    const qint64 value = reply->rawHeader(name).trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

int statusOf(const QNetworkReply* reply)
{
    // 0 when no HTTP status arrived.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// What the phone's headers say about its file. The three describe it only together:
// without one of them the answer reads as offset 0, version -1 and no checksum.
struct PhoneFileInfo
{
    qint64 offset = 0;
    int csVersion = -1;
    QString checksum;
};

PhoneFileInfo phoneFileInfo(const QNetworkReply* reply)
{
    // All three headers must be present and csVersion must fit in an int. A csVersion of 2^40 or a
    // missing checksum leaves the defaults: offset 0, version -1 and no checksum.
    PhoneFileInfo info;
    const std::optional<qint64> offset = headerNumber(reply, "offset");
    const std::optional<qint64> csVersion = headerNumber(reply, "csVersion");
    if (offset && csVersion && reply->hasRawHeader("checksum") && *csVersion >= std::numeric_limits<int>::min() &&
        *csVersion <= std::numeric_limits<int>::max()) {
        info.offset = *offset;
        info.csVersion = int(*csVersion);
        info.checksum = QString::fromUtf8(reply->rawHeader("checksum"));
    }
    return info;
}

} // namespace

bool NoxClientHelper::isDownloadKind(int kind)
{
    switch (kind) {
    case LanGetFile:
    case RelayGetFile:
    case LanPhotoDownload:
    case RelayPhotoDownload:
        return true;
    default:
        return isThumbnailKind(kind);
    }
}

bool NoxClientHelper::isThumbnailKind(int kind)
{
    return kind == LanGetThumbnail || kind == RelayGetThumbnail || kind == LanPhotoThumbnail ||
           kind == RelayPhotoThumbnail;
}

bool NoxClientHelper::isStreamingUploadKind(int kind)
{
    // The streaming kinds are the ones that can hand over their last part. The buffered ones are
    // whole requests, including the continuations.
    return kind == LanUploadFile || kind == RelayUploadFile || kind == LanPhotoUpload || kind == RelayPhotoUpload;
}

bool NoxClientHelper::isUploadKind(int kind)
{
    return isStreamingUploadKind(kind) || kind == LanUploadFileBuffered || kind == RelayUploadFileBuffered ||
           kind == LanPhotoUploadBuffered || kind == RelayPhotoUploadBuffered;
}

void NoxClientHelper::callResult(int kind, int id, int code)
{
    // Results of downloads and uploads go through the code callbacks stored under the kind given.
    callStored(m_codeCallbacks, kind, id, code);
}

void NoxClientHelper::callProgress(int kind, int id, qint64 done, qint64 total)
{
    callStored(m_progressCallbacks, kind, id, done, total);
}

// Downloads.

void NoxClientHelper::startDownload(int kind, int id, const QString& url, QJsonObject body,
                                    const QMap<QString, QString>& headers, const QString& baseUrl,
                                    const QString& localPath)
{
    // The parameters are the base URL, then for file downloads the destination path, then the
    // file.
    auto* record = new NoxRequestRecord(kind, id);
    record->addParam(baseUrl);
    Download download;
    // The destination's folders are created before any file is opened in them.
    NoxUtils::makeParentPath(localPath);
    QFile* file = nullptr;
    if (isThumbnailKind(kind)) {
        // A thumbnail is small and fetched whole: written in place from the first byte.
        file = new QFile(localPath);
        // Opened and truncated at once, with placed already set, so placeDownload leaves it alone
        // and the first bytes go to offset 0.
        file->open(QIODevice::WriteOnly | QIODevice::Truncate);
        download.placed = true;
    } else {
        // Opening with Append creates the temp file when it is missing and keeps what it holds.
        // Its size tells the phone where to resume: 4096 bytes held gives haveRead 4096.
        const QString tempPath = localPath + QLatin1String(kDownloadSuffix);
        QFile temp(tempPath);
        temp.open(QIODevice::WriteOnly | QIODevice::Append);
        temp.close();
        body.insert(QStringLiteral("haveRead"), QFileInfo(tempPath).size());
        // Not opened yet. placeDownload opens it when the first answer data shows where the
        // phone's bytes start.
        file = new QFile(tempPath);
        download.destination = localPath;
        record->addParam(localPath);
    }
    record->addFileParam(file);
    record->setTimeout(kRequestTimeoutMs);
    // A relayed file comes through TLS: its own connection keeps what is decrypted ahead of
    // the disk bounded.
    const bool relayedFile = kind == RelayGetFile || kind == RelayPhotoDownload;
    const QByteArray json = NoxUtils::jsonBytes(body);
    // Relayed files use postStreaming and every other download uses post; both get the same
    // headers and JSON body.
    QNetworkReply* reply = relayedFile ? NoxNetworkObject::instance()->postStreaming(url, &headers, json)
                                       : NoxNetworkObject::instance()->post(url, &headers, json);
    // The network side waits while this much is unwritten: a slow disk must not pile the
    // file up in memory.
    reply->setReadBufferSize(kDownloadBufferBytes);
    // Written as it arrives, whatever the phone says about the length.
    connect(reply, &QNetworkReply::readyRead, this, [this, reply] { onDownloadReadyRead(reply); });
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64 total) {
        // Progress is passed on only when the total is known. Data without a known length is still
        // written through readyRead.
        if (total > 0)
            handleDownloadProgress(reply, received, total);
    });
    // The download's state is found by its record, so readyRead, progress, time-out and finish all
    // share it.
    m_downloads[record] = download;
    insertRequest(reply, record);
}

void NoxClientHelper::placeDownload(QNetworkReply* reply, NoxRequestRecord* record, Download& download)
{
    // Runs once per download, on the first data or at the finish, whichever comes first.
    if (download.placed)
        return;
    download.placed = true;
    QFile* file = record->file;
    // A missing file, a network error or a status other than 200 leaves the temp file untouched.
    if (!file || reply->error() != QNetworkReply::NoError || statusOf(reply) != 200) {
        // An error page is not the file: what is held stays as it is.
        download.unusable = true;
        return;
    }
    if (record->type == LanPhotoDownload || record->type == RelayPhotoDownload) {
        const PhoneFileInfo info = phoneFileInfo(reply);
        emit updateBackupInfo(record->id, info.offset, info.csVersion, info.checksum);
    }
    // Only a "valid" header equal to 1 counts; an absent or unreadable one reads as 0.
    const bool valid = headerNumber(reply, "valid").value_or(0) == 1;
    const std::optional<qint64> offset = headerNumber(reply, "offset");
    const qint64 held = QFileInfo(file->fileName()).size();
    // The phone's bytes start at its "offset". They continue what is held only when they
    // start inside it; an earlier start cuts the held part back. Bytes that would leave a
    // gap cannot be used, and with "valid" 0 only a start at 0 can.
    qint64 start = 0;
    bool usable = false;
    if (valid) {
        // With 1000 bytes held and valid 1: offset 600 cuts the file back to 600 and appends from
        // there, offset 1200 would leave a gap and is refused, and no offset continues at 1000.
        start = offset.value_or(held);
        usable = start >= 0 && start <= held;
    } else {
        start = offset.value_or(0);
        // With valid 0 only a fresh start at 0 is accepted. Offset 500 is refused, and the held
        // bytes are emptied because they no longer match.
        usable = start == 0;
    }
    if (!usable) {
        download.unusable = true;
        if (!valid)
            file->resize(0);
        return;
    }
    // The cut happens before the file is opened for appending, so new bytes land right after the
    // kept part.
    if (start < held && !file->resize(start)) {
        download.unusable = true;
        return;
    }
    download.start = start;
    // Unbuffered: the pieces are large already.
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        download.unusable = true;
}

void NoxClientHelper::writeDownloadData(QNetworkReply* reply, NoxRequestRecord* record, Download& download)
{
    placeDownload(reply, record, download);
    // Decided once per call; later pieces of the same call follow the same decision.
    const bool writable = !download.unusable && record->file && record->file->isOpen() &&
                          reply->error() == QNetworkReply::NoError && statusOf(reply) == 200;
    // Each pass moves at most kDownloadPieceBytes through a buffer on the stack.
    char piece[kDownloadPieceBytes];
    // An aborted reply is closed: nothing is left to read from it.
    while (record->flag != 1 && reply->isOpen()) {
        const qint64 count = reply->read(piece, sizeof piece);
        if (count <= 0)
            break;
        if (!writable)
            continue; // read and dropped, so that it does not pile up in memory
        // A short write, such as on a full disk, marks the download unusable and stops.
        if (record->file->write(piece, count) != count) {
            download.unusable = true;
            break;
        }
        // Counts only this reply's bytes; finishDownload compares them with the announced length.
        download.written += count;
    }
}

void NoxClientHelper::onDownloadReadyRead(QNetworkReply* reply)
{
    // Cancelled downloads and unknown replies are ignored.
    NoxRequestRecord* record = recordOf(reply);
    if (!record || record->flag == 1)
        return;
    const auto found = m_downloads.find(record);
    if (found == m_downloads.end())
        return;
    // The inactivity time-out counts from the last data.
    record->setTimeout(kRequestTimeoutMs);
    writeDownloadData(reply, record, found->second);
}

void NoxClientHelper::handleDownloadProgress(QNetworkReply* reply, qint64 received, qint64 total)
{
    NoxRequestRecord* record = recordOf(reply);
    if (!record || record->flag == 1)
        return;
    const auto found = m_downloads.find(record);
    if (found == m_downloads.end())
        return;
    Download& download = found->second;
    record->setTimeout(kRequestTimeoutMs);
    const int kind = record->type;
    const int id = record->id;
    // File downloads report the phone's checksum details on each progress step. Photo downloads
    // report theirs once, in placeDownload.
    if (kind == LanGetFile || kind == RelayGetFile) {
        const PhoneFileInfo info = phoneFileInfo(reply);
        emit uploadConvertInfo(id, info.offset, info.csVersion, info.checksum);
    }
    writeDownloadData(reply, record, download);
    // The callback may cancel or start requests: it runs last.
    callProgress(kind, id, received, total);
}

void NoxClientHelper::finishDownload(QNetworkReply* reply)
{
    // record is the download's own, since handleFinished sends here only when it found one.
    NoxRequestRecord* record = recordOf(reply);
    const auto found = m_downloads.find(record);
    // A copy of the state. An entry that is missing gives a default Download.
    Download download = found != m_downloads.end() ? found->second : Download();
    const int kind = record->type;
    const int id = record->id;
    QFile* file = record->file;

    int code = 0;
    // A cancel counts as a failure. cancelDownload has already closed and removed the file.
    if (record->flag == 1) {
        code = kCodeDownloadFailed;
    } else {
        // Bytes that came before an error are still the phone's bytes at their place.
        writeDownloadData(reply, record, download);
        if (file && file->isOpen())
            file->close();
        const bool failed = reply->error() != QNetworkReply::NoError || statusOf(reply) != 200 || download.unusable;
        const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
        // -1 when the phone announced no length.
        const qint64 length = announced.isValid() ? announced.toLongLong() : -1;
        const qint64 size = file ? QFileInfo(file->fileName()).size() : 0;
        if (failed) {
            code = kCodeDownloadFailed;
        } else if (length == 0 && !isThumbnailKind(kind) && download.start > 0) {
            // A resume that found nothing left to send: the temp file holds the whole file.
            code = 0;
        } else if (length == 0 || (length < 0 && size == 0)) {
            code = kCodeDownloadEmpty;
            if (file && size == 0)
                file->remove();
        } else if (length > 0 && download.written != length) {
            // Fewer bytes than announced: kept for the next attempt, never put in place.
            code = kCodeDownloadFailed;
        }
        // Only file downloads have a destination, which replaceFile puts the temp file in place
        // of. The third argument is a name built from the request id. Thumbnails were written in
        // place already.
        if (code == 0 && !download.destination.isEmpty() && file &&
            !NoxUtils::replaceFile(file->fileName(), download.destination,
                                   QString::number(id) + QStringLiteral(".NoxTmpName")))
            code = kCodeDownloadFailed;
    }
    // Deleting the QFile object leaves the file on disk. The record's pointer is cleared first so
    // that nothing uses it afterwards.
    record->file = nullptr;
    delete file;
    m_downloads.erase(record);
    removeRequest(reply);
    reply->deleteLater();
    // The result comes after all cleanup, so the callback may start a new request with the same
    // id.
    callResult(kind, id, code);
}

void NoxClientHelper::cancelDownload(int id)
{
    QNetworkReply* reply = replyOfId(id);
    NoxRequestRecord* record = reply ? recordOf(reply) : nullptr;
    if (!record)
        return;
    // Set before the abort, so the finish that the abort brings reports kCodeDownloadFailed
    // without writing.
    record->flag = 1;
    if (record->file) {
        record->file->close();
        record->file->remove();
    }
    reply->abort();
}

void NoxClientHelper::abortRequest(int id)
{
    // Nothing happens for an id with no request in flight.
    if (QNetworkReply* reply = replyOfId(id))
        reply->abort();
}

void NoxClientHelper::getFileV2(int id, const QString& url, int category, const QString& remoteFile,
                                const QString& localPath, const QString& checksum, int csVersion,
                                ProgressCallback progress, CodeCallback result)
{
    // Both callbacks are stored under the same kind; progress calls look up one map and results
    // the other.
    m_progressCallbacks[LanGetFile] = std::move(progress);
    m_codeCallbacks[LanGetFile] = std::move(result);
    QJsonObject body{{QStringLiteral("category"), category},
                     {QStringLiteral("checksum"), checksum},
                     {QStringLiteral("csVersion"), csVersion}};
    // In the album category the phone names files by id, elsewhere by path.
    body.insert(category == kAlbumCategory ? QStringLiteral("fileId") : QStringLiteral("path"), remoteFile);
    startDownload(LanGetFile, id, lanUrl(url, kFilePath + QStringLiteral("getFile")), body, routingHeaders(), url,
                  localPath);
}

void NoxClientHelper::getFileV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int category,
                                const QString& remoteFile, const QString& localPath, const QString& checksum,
                                int csVersion, ProgressCallback progress, CodeCallback result)
{
    m_progressCallbacks[RelayGetFile] = std::move(progress);
    m_codeCallbacks[RelayGetFile] = std::move(result);
    QJsonObject body{{QStringLiteral("cmd"), QStringLiteral("getFile")},
                     {QStringLiteral("category"), category},
                     {QStringLiteral("checksum"), checksum},
                     {QStringLiteral("csVersion"), csVersion}};
    body.insert(category == kAlbumCategory ? QStringLiteral("fileId") : QStringLiteral("path"), remoteFile);
    startDownload(RelayGetFile, id, relayBase() + kRelayOperation, body,
                  relayHeaders({toUid, toDeviceId, toDeviceType}), relayBase(), localPath);
}

void NoxClientHelper::getThumbnailV2(int id, const QString& url, int category, const QString& remoteFile,
                                     const QString& localPath, CodeCallback result)
{
    // Thumbnails have no progress callback; handleDownloadProgress looks one up and calls nothing
    // when none is stored.
    m_codeCallbacks[LanGetThumbnail] = std::move(result);
    QJsonObject body{{QStringLiteral("category"), category}};
    body.insert(category == kAlbumCategory ? QStringLiteral("fileId") : QStringLiteral("path"), remoteFile);
    startDownload(LanGetThumbnail, id, lanUrl(url, kFilePath + QStringLiteral("getThumbnail")), body, routingHeaders(),
                  url, localPath);
}

void NoxClientHelper::getThumbnailV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int category,
                                     const QString& remoteFile, const QString& localPath, CodeCallback result)
{
    m_codeCallbacks[RelayGetThumbnail] = std::move(result);
    QJsonObject body{{QStringLiteral("cmd"), QStringLiteral("getThumbnail")}, {QStringLiteral("category"), category}};
    body.insert(category == kAlbumCategory ? QStringLiteral("fileId") : QStringLiteral("path"), remoteFile);
    startDownload(RelayGetThumbnail, id, relayBase() + kRelayOperation, body,
                  relayHeaders({toUid, toDeviceId, toDeviceType}), relayBase(), localPath);
}

// Checksum query.

void NoxClientHelper::askChecksumV2(int id, const QString& url, const QString& name, int category,
                                    const QString& remoteFolder, const QString& uploadFid, ChecksumCallback callback)
{
    m_checksumCallbacks[LanChecksum] = std::move(callback);
    // The LAN form carries "cmd" in its body as the relay form does, so the phone reads both
    // alike.
    sendLan(LanChecksum, id, url, kFilePath + QStringLiteral("checksum"),
            QJsonObject{{QStringLiteral("cmd"), QStringLiteral("askChecksum")},
                        {QStringLiteral("name"), name},
                        {QStringLiteral("category"), category},
                        {QStringLiteral("path"), remoteFolder},
                        {QStringLiteral("uploadFid"), uploadFid}});
}

void NoxClientHelper::askChecksumV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, const QString& name,
                                    int category, const QString& remoteFolder, const QString& uploadFid,
                                    ChecksumCallback callback)
{
    m_checksumCallbacks[RelayChecksum] = std::move(callback);
    sendRelayOperation(RelayChecksum, id, {toUid, toDeviceId, toDeviceType}, QStringLiteral("askChecksum"),
                       QJsonObject{{QStringLiteral("name"), name},
                                   {QStringLiteral("category"), category},
                                   {QStringLiteral("path"), remoteFolder},
                                   {QStringLiteral("uploadFid"), uploadFid}});
}

// Uploads.

void NoxClientHelper::startUpload(int kind, int id, Upload upload, const QVariantList& params)
{
    // A continuation from the end: the phone already holds the whole file (it answered the
    // checksum query with the file's size), so there is nothing left to send. This is the
    // upload that was cut off after its last byte but before its answer arrived.
    if (upload.fileSize > 0 && upload.offset >= upload.fileSize) {
        // The report waits for the event loop, so it arrives after the caller's call has returned,
        // as every other result does. Empty files never take this path.
        const int reportKind = upload.streamingKind;
        QTimer::singleShot(0, this, [this, reportKind, id] { callResult(reportKind, id, 0); });
        return;
    }
    // As every JSON request: a phone that answers before the body is in (a refusal) leaves
    // the connection unusable, so it is never kept for the next request.
    upload.uploadHeaders.insert(QStringLiteral("Connection"), QStringLiteral("close"));
    // Parameters are the base URL, remote folder, name, category, uploadFid, size and offset, in
    // the order the callers pass them.
    auto* record = new NoxRequestRecord(kind, id);
    for (const QVariant& param : params)
        record->addParam(param);
    record->setTimeout(kRequestTimeoutMs);
    // Stored before sending, so progress and finish can find the upload by its record.
    m_uploads[record] = upload;
    // Streaming kinds send the file as it is read and buffered kinds read it into memory first,
    // both from offset and with the same headers and part name.
    const bool sent = isStreamingUploadKind(kind)
                          ? uploadFile(upload.localPath, upload.uploadUrl, record, upload.offset, &upload.uploadHeaders,
                                       upload.partName)
                          : uploadFileBuffered(upload.localPath, upload.uploadUrl, record, upload.offset,
                                               &upload.uploadHeaders, upload.partName);
    if (!sent) {
        // The file cannot be read; the record is gone with it. Reported like any failure,
        // after the caller's call has returned.
        m_uploads.erase(record);
        const int reportKind = upload.streamingKind;
        QTimer::singleShot(0, this, [this, reportKind, id] { callResult(reportKind, id, kCodeNoAnswer); });
    }
}

void NoxClientHelper::handleUploadProgress(QNetworkReply* reply, qint64 sent, qint64 total)
{
    NoxRequestRecord* record = recordOf(reply);
    if (!record)
        return;
    const auto found = m_uploads.find(record);
    // Once handed over, the aborted request's last progress signals are ignored.
    if (found == m_uploads.end() || found->second.handedOver)
        return;
    Upload& upload = found->second;
    record->setTimeout(kRequestTimeoutMs);
    const int id = record->id;
    const int kind = upload.streamingKind;
    // Only streaming requests hand over. With fileSize 1000, offset 200 and 700 sent, 100 bytes
    // remain, and the request hands over when 100 is below kHandOverBytes.
    if (isStreamingUploadKind(record->type) && (upload.fileSize - upload.offset) - sent < kHandOverBytes)
        handOver(reply, record, upload);
    // The counts are the request's own, so after a resume they start at 0, not at the offset.
    callProgress(kind, id, sent, total);
}

void NoxClientHelper::handOver(QNetworkReply* reply, NoxRequestRecord* record, Upload& upload)
{
    // The last part goes in memory after the phone has said what it holds, so that it can
    // check the whole file against the checksum it reported.
    upload.handedOver = true;
    // The mark goes into the record's parameters and stays there, so the record shows its upload
    // went on another way.
    record->addParam(kHandOverMark);
    const int id = record->id;
    // A copy, because upload refers to the entry in m_uploads that finishUpload erases after the
    // abort.
    const Upload pending = upload;
    // The reply may be released before the timer fires; the guard then reads null and no abort is
    // tried.
    QPointer<QNetworkReply> guard(reply);
    // Not from inside the reply's own signal.
    QTimer::singleShot(0, this, [this, guard, id, pending] {
        // The abort ends in finishUpload, which stays silent because the upload is handed over.
        if (guard)
            guard->abort();
        // The checksum or photo query is sent with the upload's own ask kind, URL, headers and
        // body. m_handOvers routes its answer to continueUpload, not to the query kind's own
        // callback.
        NoxRequestRecord* query =
            send(pending.askKind, id, pending.askUrl, pending.askBody, pending.askHeaders, {pending.uploadUrl});
        m_handOvers[query] = pending;
    });
}

void NoxClientHelper::continueUpload(int id, Upload upload, const QJsonObject& answer)
{
    // A refusal or an unknown state ends the upload with that code.
    const int code = codeOf(answer);
    if (code != 0) {
        callResult(upload.streamingKind, id, code);
        return;
    }
    const qint64 haveRead = int64Of(answer.value(QStringLiteral("haveRead")), -1);
    const int csVersion = intOf(answer.value(QStringLiteral("csVersion")), -1);
    const QString checksum = stringOf(answer.value(QStringLiteral("checksum")));
    // File uploads share the phone's view with uploadConvertInfo; photo uploads do not.
    if (!upload.photo)
        emit uploadConvertInfo(id, haveRead, csVersion, checksum);
    // The phone already holds the whole file with the same checksum and version, so nothing more
    // is sent.
    if (haveRead == upload.fileSize && checksum == upload.checksum && csVersion == upload.csVersion) {
        callResult(upload.streamingKind, id, 0);
        return;
    }
    // What the phone holds continues this file only when it names this file; otherwise
    // the file goes again from the start.
    const bool continues =
        haveRead >= 0 && haveRead < upload.fileSize && checksum == upload.checksum && csVersion == upload.csVersion;
    upload.offset = continues ? haveRead : 0;
    upload.handedOver = false;
    // The headers are updated to the new offset. "valid" goes only with file uploads, and is 1
    // when the held bytes are kept.
    upload.uploadHeaders.insert(QStringLiteral("offset"), QString::number(upload.offset));
    if (!upload.photo)
        upload.uploadHeaders.insert(QStringLiteral("valid"), continues ? QStringLiteral("1") : QStringLiteral("0"));
    const QVariantList params{upload.uploadUrl,
                              upload.askBody.value(QStringLiteral("path")).toString(),
                              upload.partName,
                              upload.askBody.value(QStringLiteral("category")).toInt(),
                              upload.askBody.value(QStringLiteral("uploadFid")).toString(),
                              upload.fileSize,
                              upload.offset};
    // The continuation is always buffered, so it cannot hand over again.
    startUpload(upload.bufferedKind, id, upload, params);
}

void NoxClientHelper::finishUpload(QNetworkReply* reply)
{
    // handleFinished sends here only for a record it found.
    NoxRequestRecord* record = recordOf(reply);
    const int id = record->id;
    const int type = record->type;
    const auto found = m_uploads.find(record);
    const Upload upload = found != m_uploads.end() ? found->second : Upload();
    const bool known = found != m_uploads.end();
    if (known)
        m_uploads.erase(found);
    // An aborted reply is closed, and nothing is read from it.
    const QJsonObject answer = reply->isOpen() ? parseObject(readReplyBody(reply)) : QJsonObject();
    removeRequest(reply);
    reply->deleteLater();
    // A record without an upload entry is released without a report.
    if (!known)
        return;
    // A handed-over request was aborted on purpose; its continuation reports.
    if (upload.handedOver && isStreamingUploadKind(type))
        return;
    // An unusable answer reports kCodeNoAnswer; otherwise the phone's code is passed on.
    callResult(upload.streamingKind, id, answer.isEmpty() ? kCodeNoAnswer : codeOf(answer));
}

void NoxClientHelper::uploadFileV2(int id, const QString& url, UploadForm form, const QString& localPath, int category,
                                   const QString& remoteFolder, qint64 offset, int valid, int csVersion,
                                   const QString& checksum, const QString& uploadFid, ProgressCallback progress,
                                   CodeCallback result)
{
    // Stored under the streaming kind whichever form is asked for, because every upload report
    // uses streamingKind.
    m_progressCallbacks[LanUploadFile] = std::move(progress);
    m_codeCallbacks[LanUploadFile] = std::move(result);
    Upload upload;
    upload.streamingKind = LanUploadFile;
    upload.bufferedKind = LanUploadFileBuffered;
    upload.uploadUrl = lanUrl(url, kFilePath + QStringLiteral("uploadFile"));
    upload.askKind = LanChecksum;
    upload.askUrl = lanUrl(url, kFilePath + QStringLiteral("checksum"));
    upload.askHeaders = routingHeaders();
    upload.localPath = localPath;
    upload.partName = fileNameOf(localPath);
    upload.fileSize = QFileInfo(localPath).size();
    // An offset of -5 becomes 0. One beyond the size becomes the size, which startUpload then
    // takes as already complete when the file is not empty.
    upload.offset = qBound<qint64>(0, offset, upload.fileSize);
    upload.checksum = checksum;
    upload.csVersion = csVersion;
    upload.askBody = QJsonObject{{QStringLiteral("cmd"), QStringLiteral("askChecksum")},
                                 {QStringLiteral("name"), fileNameOf(localPath)},
                                 {QStringLiteral("category"), category},
                                 {QStringLiteral("path"), remoteFolder},
                                 {QStringLiteral("uploadFid"), uploadFid}};
    upload.uploadHeaders = routingHeaders();
    upload.uploadHeaders.insert(QStringLiteral("category"), QString::number(category));
    // The folder goes as base64 of its UTF-8 bytes, so any path fits in the header.
    upload.uploadHeaders.insert(QStringLiteral("path"), base64Utf8(remoteFolder));
    upload.uploadHeaders.insert(QStringLiteral("size"), QString::number(upload.fileSize));
    upload.uploadHeaders.insert(QStringLiteral("offset"), QString::number(upload.offset));
    upload.uploadHeaders.insert(QStringLiteral("checksum"), checksum);
    upload.uploadHeaders.insert(QStringLiteral("valid"), QString::number(valid));
    upload.uploadHeaders.insert(QStringLiteral("csVersion"), QString::number(csVersion));
    upload.uploadHeaders.insert(QStringLiteral("uploadFid"), uploadFid);
    // The form decides only the first request; a continuation after a hand-over is always
    // buffered.
    const int kind = form == UploadForm::Streaming ? LanUploadFile : LanUploadFileBuffered;
    startUpload(kind, id, upload,
                {url, remoteFolder, fileNameOf(localPath), category, uploadFid, upload.fileSize, upload.offset});
}

void NoxClientHelper::uploadFileV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, UploadForm form,
                                   const QString& localPath, int category, const QString& remoteFolder, qint64 offset,
                                   int valid, int csVersion, const QString& checksum, const QString& uploadFid,
                                   ProgressCallback progress, CodeCallback result)
{
    m_progressCallbacks[RelayUploadFile] = std::move(progress);
    m_codeCallbacks[RelayUploadFile] = std::move(result);
    const Target target{toUid, toDeviceId, toDeviceType};
    Upload upload;
    upload.streamingKind = RelayUploadFile;
    upload.bufferedKind = RelayUploadFileBuffered;
    // The relay takes the file at its own path, with the target in the relay headers.
    upload.uploadUrl = relayBase() + kRelayFile;
    upload.askKind = RelayChecksum;
    upload.askUrl = relayBase() + kRelayOperation;
    upload.askHeaders = relayHeaders(target);
    upload.localPath = localPath;
    upload.partName = fileNameOf(localPath);
    upload.fileSize = QFileInfo(localPath).size();
    upload.offset = qBound<qint64>(0, offset, upload.fileSize);
    upload.checksum = checksum;
    upload.csVersion = csVersion;
    upload.askBody = QJsonObject{{QStringLiteral("cmd"), QStringLiteral("askChecksum")},
                                 {QStringLiteral("name"), fileNameOf(localPath)},
                                 {QStringLiteral("category"), category},
                                 {QStringLiteral("path"), remoteFolder},
                                 {QStringLiteral("uploadFid"), uploadFid}};
    upload.uploadHeaders = relayHeaders(target);
    // Unlike the LAN form, the relay headers name the command and the file, because the body
    // carries only the file's bytes.
    upload.uploadHeaders.insert(QStringLiteral("cmd"), QStringLiteral("uploadFile"));
    upload.uploadHeaders.insert(QStringLiteral("name"), fileNameOf(localPath));
    upload.uploadHeaders.insert(QStringLiteral("category"), QString::number(category));
    upload.uploadHeaders.insert(QStringLiteral("path"), base64Utf8(remoteFolder));
    upload.uploadHeaders.insert(QStringLiteral("size"), QString::number(upload.fileSize));
    upload.uploadHeaders.insert(QStringLiteral("offset"), QString::number(upload.offset));
    upload.uploadHeaders.insert(QStringLiteral("checksum"), checksum);
    upload.uploadHeaders.insert(QStringLiteral("valid"), QString::number(valid));
    upload.uploadHeaders.insert(QStringLiteral("csVersion"), QString::number(csVersion));
    upload.uploadHeaders.insert(QStringLiteral("uploadFid"), uploadFid);
    const int kind = form == UploadForm::Streaming ? RelayUploadFile : RelayUploadFileBuffered;
    startUpload(
        kind, id, upload,
        {relayBase(), remoteFolder, fileNameOf(localPath), category, uploadFid, upload.fileSize, upload.offset});
}

// Photo backup.

void NoxClientHelper::getAllPhotosV2(int id, const QString& url, ObjectCallback callback)
{
    m_objectCallbacks[LanPhotoList] = std::move(callback);
    sendLan(LanPhotoList, id, url, kBackupPath + QStringLiteral("getAllPhotos"),
            QJsonObject{{QStringLiteral("cmd"), QStringLiteral("getAllPhotos")}});
}

void NoxClientHelper::getAllPhotosV3(int id, int toUid, const QString& toDeviceId, int toDeviceType,
                                     ObjectCallback callback)
{
    m_objectCallbacks[RelayPhotoList] = std::move(callback);
    // The relay photo exchanges go straight through send. Parameter 0 is relayBase(), as on the
    // other relay calls.
    send(RelayPhotoList, id, relayBase() + kRelayBackup + QStringLiteral("getAllPhotos"),
         QJsonObject{{QStringLiteral("cmd"), QStringLiteral("getAllPhotos")}},
         relayHeaders({toUid, toDeviceId, toDeviceType}), {relayBase()});
}

namespace {

// The body of an exchange about photos that come from another phone (an album transfer):
// the command, the source phone and the exchange's own keys.
QJsonObject fromPhoneBody(const QString& cmd, const QString& fromDeviceId, int fromDeviceType, QJsonObject body = {})
{
    // These three keys replace any of the same name already in body.
    body.insert(QStringLiteral("cmd"), cmd);
    body.insert(QStringLiteral("fromDeviceId"), fromDeviceId);
    body.insert(QStringLiteral("fromDeviceType"), fromDeviceType);
    return body;
}

} // namespace

void NoxClientHelper::askPhotoV2(int id, const QString& url, const QString& fromDeviceId, int fromDeviceType,
                                 const QString& fileId, ObjectCallback callback)
{
    m_objectCallbacks[LanPhotoAsk] = std::move(callback);
    // The phone is asked about one photo of the other phone, by its file id.
    sendLan(
        LanPhotoAsk, id, url, kBackupPath + QStringLiteral("askPhoto"),
        fromPhoneBody(QStringLiteral("askPhoto"), fromDeviceId, fromDeviceType, {{QStringLiteral("fileId"), fileId}}));
}

void NoxClientHelper::askPhotoV3(int id, int toUid, const QString& toDeviceId, int toDeviceType,
                                 const QString& fromDeviceId, int fromDeviceType, const QString& fileId,
                                 ObjectCallback callback)
{
    m_objectCallbacks[RelayPhotoAsk] = std::move(callback);
    send(RelayPhotoAsk, id, relayBase() + kRelayBackup + QStringLiteral("askPhoto"),
         fromPhoneBody(QStringLiteral("askPhoto"), fromDeviceId, fromDeviceType, {{QStringLiteral("fileId"), fileId}}),
         relayHeaders({toUid, toDeviceId, toDeviceType}), {relayBase()});
}

void NoxClientHelper::downloadBackupPhotoV2(int id, const QString& url, const QString& fileId, const QString& localPath,
                                            const QString& checksum, int csVersion, ProgressCallback progress,
                                            CodeCallback result)
{
    m_progressCallbacks[LanPhotoDownload] = std::move(progress);
    m_codeCallbacks[LanPhotoDownload] = std::move(result);
    // Goes through startDownload like a file, so it resumes from the temp file, and placeDownload
    // reports the phone's checksum details.
    startDownload(LanPhotoDownload, id, lanUrl(url, kBackupPath + QStringLiteral("download")),
                  QJsonObject{{QStringLiteral("cmd"), QStringLiteral("downloadBackupPhoto")},
                              {QStringLiteral("fileId"), fileId},
                              {QStringLiteral("checksum"), checksum},
                              {QStringLiteral("csVersion"), csVersion}},
                  routingHeaders(), url, localPath);
}

void NoxClientHelper::downloadBackupPhotoV3(int id, int toUid, const QString& toDeviceId, int toDeviceType,
                                            const QString& fileId, const QString& localPath, const QString& checksum,
                                            int csVersion, ProgressCallback progress, CodeCallback result)
{
    m_progressCallbacks[RelayPhotoDownload] = std::move(progress);
    m_codeCallbacks[RelayPhotoDownload] = std::move(result);
    startDownload(RelayPhotoDownload, id, relayBase() + kRelayBackup + QStringLiteral("download"),
                  QJsonObject{{QStringLiteral("cmd"), QStringLiteral("downloadBackupPhoto")},
                              {QStringLiteral("fileId"), fileId},
                              {QStringLiteral("checksum"), checksum},
                              {QStringLiteral("csVersion"), csVersion}},
                  relayHeaders({toUid, toDeviceId, toDeviceType}), relayBase(), localPath);
}

void NoxClientHelper::downloadBackupPhotoThumbnailV2(int id, const QString& url, const QString& fileId,
                                                     const QString& localPath, CodeCallback result)
{
    m_codeCallbacks[LanPhotoThumbnail] = std::move(result);
    // Thumbnails are written in place and have no progress callback.
    startDownload(LanPhotoThumbnail, id, lanUrl(url, kBackupPath + QStringLiteral("download/thumbnail")),
                  QJsonObject{{QStringLiteral("cmd"), QStringLiteral("downloadBackupPhotoThumbnail")},
                              {QStringLiteral("fileId"), fileId}},
                  routingHeaders(), url, localPath);
}

void NoxClientHelper::downloadBackupPhotoThumbnailV3(int id, int toUid, const QString& toDeviceId, int toDeviceType,
                                                     const QString& fileId, const QString& localPath,
                                                     CodeCallback result)
{
    m_codeCallbacks[RelayPhotoThumbnail] = std::move(result);
    // The relay tells the two downloads apart by "cmd".
    startDownload(RelayPhotoThumbnail, id, relayBase() + kRelayBackup + QStringLiteral("download"),
                  QJsonObject{{QStringLiteral("cmd"), QStringLiteral("downloadBackupPhotoThumbnail")},
                              {QStringLiteral("fileId"), fileId}},
                  relayHeaders({toUid, toDeviceId, toDeviceType}), relayBase(), localPath);
}

void NoxClientHelper::skipPhotoV2(int id, const QString& url, const QString& fromDeviceId, int fromDeviceType,
                                  const QString& fileId, CodeCallback callback)
{
    m_codeCallbacks[LanPhotoSkip] = std::move(callback);
    sendLan(
        LanPhotoSkip, id, url, kBackupPath + QStringLiteral("skipPhoto"),
        fromPhoneBody(QStringLiteral("skipPhoto"), fromDeviceId, fromDeviceType, {{QStringLiteral("fileId"), fileId}}));
}

void NoxClientHelper::skipPhotoV3(int id, int toUid, const QString& toDeviceId, int toDeviceType,
                                  const QString& fromDeviceId, int fromDeviceType, const QString& fileId,
                                  CodeCallback callback)
{
    m_codeCallbacks[RelayPhotoSkip] = std::move(callback);
    send(RelayPhotoSkip, id, relayBase() + kRelayBackup + QStringLiteral("skipPhoto"),
         fromPhoneBody(QStringLiteral("skipPhoto"), fromDeviceId, fromDeviceType, {{QStringLiteral("fileId"), fileId}}),
         relayHeaders({toUid, toDeviceId, toDeviceType}), {relayBase()});
}

void NoxClientHelper::transferV2(int id, const QString& url, const QString& fromDeviceId, int fromDeviceType,
                                 const QJsonObject& request, ObjectCallback callback)
{
    m_objectCallbacks[LanPhotoTransfer] = std::move(callback);
    // The caller's request keys go with the command and the source phone.
    const QJsonObject body = fromPhoneBody(QStringLiteral("transfer"), fromDeviceId, fromDeviceType, request);
    sendLan(LanPhotoTransfer, id, url, kBackupPath + QStringLiteral("transfer"), body);
}

void NoxClientHelper::transferV3(int id, int toUid, const QString& toDeviceId, int toDeviceType,
                                 const QString& fromDeviceId, int fromDeviceType, const QJsonObject& request,
                                 ObjectCallback callback)
{
    m_objectCallbacks[RelayPhotoTransfer] = std::move(callback);
    const QJsonObject body = fromPhoneBody(QStringLiteral("transfer"), fromDeviceId, fromDeviceType, request);
    send(RelayPhotoTransfer, id, relayBase() + kRelayBackup + QStringLiteral("transfer"), body,
         relayHeaders({toUid, toDeviceId, toDeviceType}), {relayBase()});
}

void NoxClientHelper::transferEndV2(int id, const QString& url, const QString& fromDeviceId, int fromDeviceType,
                                    int type, CodeCallback callback)
{
    m_codeCallbacks[LanPhotoTransferEnd] = std::move(callback);
    sendLan(
        LanPhotoTransferEnd, id, url, kBackupPath + QStringLiteral("transferEnd"),
        fromPhoneBody(QStringLiteral("transferEnd"), fromDeviceId, fromDeviceType, {{QStringLiteral("type"), type}}));
}

void NoxClientHelper::transferEndV3(int id, int toUid, const QString& toDeviceId, int toDeviceType,
                                    const QString& fromDeviceId, int fromDeviceType, int type, CodeCallback callback)
{
    m_codeCallbacks[RelayPhotoTransferEnd] = std::move(callback);
    send(RelayPhotoTransferEnd, id, relayBase() + kRelayBackup + QStringLiteral("transferEnd"),
         fromPhoneBody(QStringLiteral("transferEnd"), fromDeviceId, fromDeviceType, {{QStringLiteral("type"), type}}),
         relayHeaders({toUid, toDeviceId, toDeviceType}), {relayBase()});
}

namespace {

// The metadata of a photo upload, in raw headers.
void addPhotoUploadHeaders(QMap<QString, QString>* headers, const QString& fromDeviceId, int fromDeviceType,
                           const QString& fileId, qint64 size, qint64 offset, const QString& checksum, int csVersion)
{
    // The photo's metadata goes in headers, because the body carries only the photo's bytes. The
    // id is base64 of its UTF-8 bytes.
    headers->insert(QStringLiteral("cmd"), QStringLiteral("uploadBackupPhoto"));
    headers->insert(QStringLiteral("fromDeviceId"), fromDeviceId);
    headers->insert(QStringLiteral("fromDeviceType"), QString::number(fromDeviceType));
    headers->insert(QStringLiteral("fileId"), base64Utf8(fileId));
    headers->insert(QStringLiteral("size"), QString::number(size));
    headers->insert(QStringLiteral("offset"), QString::number(offset));
    headers->insert(QStringLiteral("checksum"), checksum);
    headers->insert(QStringLiteral("csVersion"), QString::number(csVersion));
}

} // namespace

void NoxClientHelper::uploadBackupPhotoV2(int id, const QString& url, UploadForm form, const QString& localPath,
                                          const QString& fromDeviceId, int fromDeviceType, const QString& fileId,
                                          const QString& photoName, qint64 offset, int csVersion,
                                          const QString& checksum, ProgressCallback progress, CodeCallback result)
{
    m_progressCallbacks[LanPhotoUpload] = std::move(progress);
    m_codeCallbacks[LanPhotoUpload] = std::move(result);
    Upload upload;
    // Marked as a photo, so continueUpload neither emits uploadConvertInfo nor sets "valid".
    upload.photo = true;
    upload.streamingKind = LanPhotoUpload;
    upload.bufferedKind = LanPhotoUploadBuffered;
    upload.uploadUrl = lanUrl(url, kBackupPath + QStringLiteral("upload"));
    // A hand-over asks the phone about the photo instead of a checksum. The answer is read by the
    // same keys: haveRead, csVersion and checksum.
    upload.askKind = LanPhotoAsk;
    upload.askUrl = lanUrl(url, kBackupPath + QStringLiteral("askPhoto"));
    upload.askHeaders = routingHeaders();
    upload.localPath = localPath;
    upload.partName = photoName;
    upload.fileSize = QFileInfo(localPath).size();
    upload.offset = qBound<qint64>(0, offset, upload.fileSize);
    upload.checksum = checksum;
    upload.csVersion = csVersion;
    upload.askBody =
        fromPhoneBody(QStringLiteral("askPhoto"), fromDeviceId, fromDeviceType, {{QStringLiteral("fileId"), fileId}});
    upload.uploadHeaders = routingHeaders();
    addPhotoUploadHeaders(&upload.uploadHeaders, fromDeviceId, fromDeviceType, fileId, upload.fileSize, upload.offset,
                          checksum, csVersion);
    const int kind = form == UploadForm::Streaming ? LanPhotoUpload : LanPhotoUploadBuffered;
    // The parameters keep the file upload's order, with the photo's id in the folder and uploadFid
    // places and 0 as the category.
    startUpload(kind, id, upload, {url, fileId, photoName, 0, fileId, upload.fileSize, upload.offset});
}

void NoxClientHelper::uploadBackupPhotoV3(int id, int toUid, const QString& toDeviceId, int toDeviceType,
                                          UploadForm form, const QString& localPath, const QString& fromDeviceId,
                                          int fromDeviceType, const QString& fileId, const QString& photoName,
                                          qint64 offset, int csVersion, const QString& checksum,
                                          ProgressCallback progress, CodeCallback result)
{
    m_progressCallbacks[RelayPhotoUpload] = std::move(progress);
    m_codeCallbacks[RelayPhotoUpload] = std::move(result);
    const Target target{toUid, toDeviceId, toDeviceType};
    Upload upload;
    upload.photo = true;
    upload.streamingKind = RelayPhotoUpload;
    upload.bufferedKind = RelayPhotoUploadBuffered;
    upload.uploadUrl = relayBase() + kRelayBackup + QStringLiteral("upload");
    upload.askKind = RelayPhotoAsk;
    upload.askUrl = relayBase() + kRelayBackup + QStringLiteral("askPhoto");
    upload.askHeaders = relayHeaders(target);
    upload.localPath = localPath;
    upload.partName = photoName;
    upload.fileSize = QFileInfo(localPath).size();
    upload.offset = qBound<qint64>(0, offset, upload.fileSize);
    upload.checksum = checksum;
    upload.csVersion = csVersion;
    upload.askBody =
        fromPhoneBody(QStringLiteral("askPhoto"), fromDeviceId, fromDeviceType, {{QStringLiteral("fileId"), fileId}});
    upload.uploadHeaders = relayHeaders(target);
    addPhotoUploadHeaders(&upload.uploadHeaders, fromDeviceId, fromDeviceType, fileId, upload.fileSize, upload.offset,
                          checksum, csVersion);
    const int kind = form == UploadForm::Streaming ? RelayPhotoUpload : RelayPhotoUploadBuffered;
    startUpload(kind, id, upload, {relayBase(), fileId, photoName, 0, fileId, upload.fileSize, upload.offset});
}
