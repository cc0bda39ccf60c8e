#include "NoxClientHelper.h"

#include <cmath>
#include <limits>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkReply>

#include "NoxFileCopyInfo.h"
#include "NoxLocalDevice.h"
#include "NoxRemoteCategory.h"
#include "NoxRemoteFile.h"
#include "NoxRequestRecord.h"
#include "NoxServerConfig.h"
#include "NoxUser.h"
#include "NoxVersion.h"

namespace {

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
};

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
    default:
        return Shape::Code;
    }
}

// Operations whose callers tell an older phone app (status 404 with a page) from a phone
// that does not answer.
bool reportsUnknownRequest(int kind)
{
    return kind == NoxClientHelper::LanDesktopStartConnect || kind == NoxClientHelper::LanGetCollectionFiles ||
           kind == NoxClientHelper::RelayGetCollectionFiles || kind == NoxClientHelper::LanAccessable;
}

// Readers for values from the phone: a wrong type or an out-of-range number reads as the
// default, never as an undefined conversion.
int intOf(const QJsonValue& value, int fallback)
{
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    if (number != std::floor(number) || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max())
        return fallback;
    return int(number);
}

qint64 int64Of(const QJsonValue& value, qint64 fallback = 0)
{
    if (!value.isDouble())
        return fallback;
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
        const int port = value.toString().toInt(&ok);
        return ok ? port : -1;
    }
    return intOf(value, -1);
}

int codeOf(const QJsonObject& answer)
{
    return intOf(answer.value(QStringLiteral("code")), NoxClientHelper::kCodeMissing);
}

QJsonObject parseObject(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QJsonObject();
    return document.object();
}

QList<NoxRemoteFile*>* listingFiles(const QJsonArray& entries)
{
    auto* files = new QList<NoxRemoteFile*>;
    for (const QJsonValue& value : entries) {
        if (!value.isObject())
            continue;
        const QJsonObject entry = value.toObject();
        files->append(new NoxRemoteFile(
            QString(), stringOf(entry.value(QStringLiteral("path"))), intOf(entry.value(QStringLiteral("type")), 0),
            int64Of(entry.value(QStringLiteral("size"))), int64Of(entry.value(QStringLiteral("lastTime")))));
    }
    return files;
}

template<class T> void deleteList(QList<T*>* list)
{
    if (!list)
        return;
    qDeleteAll(*list);
    delete list;
}

// Calls the stored callback of kind, or frees what it would have received.
template<class Callback, class... Args>
bool callStored(const std::map<int, Callback>& callbacks, int kind, Args&&... args)
{
    const auto found = callbacks.find(kind);
    if (found == callbacks.end() || !found->second)
        return false;
    // A copy: the callback may replace the stored one while it runs.
    const Callback callback = found->second;
    callback(std::forward<Args>(args)...);
    return true;
}

} // namespace

NoxClientHelper::NoxClientHelper() = default;

QString NoxClientHelper::relayBase()
{
    return NoxServerConfig::relayUrl() + QStringLiteral("/noxdisk/");
}

QMap<QString, QString> NoxClientHelper::routingHeaders()
{
    const NoxLocalDevice* pc = NoxLocalDevice::instance();
    return QMap<QString, QString>{
        {QStringLiteral("noxuid"), QString::number(NoxUser::instance()->id())},
        {QStringLiteral("deviceId"), pc->deviceName()},
        {QStringLiteral("deviceType"), QString::number(pc->deviceType())},
    };
}

QMap<QString, QString> NoxClientHelper::relayHeaders(const Target& target)
{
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

void NoxClientHelper::send(int kind, int id, const QString& url, const QJsonObject& body,
                           const QMap<QString, QString>& headers, const QVariantList& params)
{
    auto* record = new NoxRequestRecord(kind, id);
    for (const QVariant& param : params)
        record->addParam(param);
    record->setTimeout(kRequestTimeoutMs);
    postJson(body, url, record, &headers);
}

void NoxClientHelper::sendLan(int kind, int id, const QString& baseUrl, const QString& path, const QJsonObject& body,
                              QVariantList params)
{
    params.prepend(baseUrl);
    send(kind, id, lanUrl(baseUrl, path), body, routingHeaders(), params);
}

void NoxClientHelper::sendRelayOperation(int kind, int id, const Target& target, const QString& cmd, QJsonObject body,
                                         QVariantList params)
{
    body.insert(QStringLiteral("cmd"), cmd);
    params.prepend(relayBase());
    send(kind, id, relayBase() + kRelayOperation, body, relayHeaders(target), params);
}

void NoxClientHelper::sendConnectMessage(int kind, int id, QJsonObject body)
{
    send(kind, id, relayBase() + kRelayConnect, body, routingHeaders(), {relayBase()});
}

QJsonArray NoxClientHelper::entryArray(const QString& key, const QStringList& values)
{
    QJsonArray entries;
    for (const QString& value : values)
        entries.append(QJsonObject{{key, value}});
    return entries;
}

QJsonObject NoxClientHelper::listingBody(int category, const QString& path, const QString& collectionId, int* form)
{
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
    m_fileListCallbacks[form] = std::move(callback);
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
    sendRelayOperation(RelayListCategory, id, {toUid, toDeviceId, toDeviceType}, QStringLiteral("listCategory"),
                       QJsonObject());
}

void NoxClientHelper::getDirectoryV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int category,
                                     const QString& path, const QString& collectionId, FileListCallback callback)
{
    int form = LanGetDirectory;
    const QJsonObject body = listingBody(category, path, collectionId, &form);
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
    const QString url = NoxServerConfig::accountUrl();
    send(AccountAskNetwork, id, url + kAskNetworkPath,
         QJsonObject{{QStringLiteral("cmd"), QStringLiteral("askNetwork")},
                     {QStringLiteral("toUid"), toUid},
                     {QStringLiteral("toDeviceId"), toDeviceId},
                     {QStringLiteral("toDeviceType"), toDeviceType}},
         routingHeaders(), {url, toDeviceId});
}

void NoxClientHelper::abortRequest(int id)
{
    if (QNetworkReply* reply = replyOfId(id))
        reply->abort();
}

// Answers.

void NoxClientHelper::handleFinished(QNetworkReply* reply)
{
    NoxRequestRecord* found = recordOf(reply);
    if (!found) {
        reply->deleteLater();
        return;
    }
    // Out of the table before any callback runs: a callback may send or abort requests.
    const NoxRequestRecord record = *found;
    const QJsonObject answer = parseObject(readReplyBody(reply, replyLimit(record)));
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    removeRequest(reply);
    reply->deleteLater();

    if (!answer.isEmpty()) {
        deliverAnswer(record, answer);
        return;
    }
    // An unusable answer. With a status other than 200 the phone's service does not know
    // the request; the operations whose callers care hear -2, every other one fails like a
    // time-out rather than never hearing back.
    const bool unknownRequest = status != 0 && status != 200;
    deliverFailure(record, unknownRequest && reportsUnknownRequest(record.type) ? kCodeUnknownRequest : kCodeNoAnswer);
}

qint64 NoxClientHelper::replyLimit(const NoxRequestRecord& record) const
{
    // The photo backup's album list and transfer answers name every photo of the phone.
    constexpr int kPhotoListKinds[] = {103001, 103003, 206001, 206003};
    for (int kind : kPhotoListKinds) {
        if (record.type == kind)
            return kMaxListingReplyBytes;
    }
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
    NoxRequestRecord* found = recordOf(reply);
    reply->deleteLater();
    if (!found)
        return;
    const NoxRequestRecord record = *found;
    deliverFailure(record, kCodeNoAnswer);
}

void NoxClientHelper::deliverAnswer(const NoxRequestRecord& record, const QJsonObject& answer)
{
    const int kind = record.type;
    const int id = record.id;
    const int code = codeOf(answer);
    switch (shapeOf(kind)) {
    case Shape::Code:
        callStored(m_codeCallbacks, kind, id, code);
        return;
    case Shape::Url:
        callStored(m_urlCallbacks, kind, id, code, record.stringParam(0));
        return;
    case Shape::Categories: {
        auto* categories = new QList<NoxRemoteCategory*>;
        for (const QJsonValue& value : answer.value(QStringLiteral("categories")).toArray()) {
            const int number = intOf(value, -1);
            if (number >= 0)
                categories->append(new NoxRemoteCategory(number));
        }
        if (!callStored(m_categoryCallbacks, kind, id, code, categories))
            deleteList(categories);
        return;
    }
    case Shape::Files: {
        QList<NoxRemoteFile*>* files = nullptr;
        const QJsonArray entries = answer.value(QStringLiteral("files")).toArray();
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
                files->append(new NoxRemoteFile(
                    stringOf(photo.value(QStringLiteral("id"))), stringOf(photo.value(QStringLiteral("name"))),
                    intOf(photo.value(QStringLiteral("type")), 0), int64Of(photo.value(QStringLiteral("size"))),
                    int64Of(photo.value(QStringLiteral("lastTime")))));
            }
        } else if (kind == LanDeleteFileById || kind == RelayDeleteFileById) {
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
        qint64 total = 0;
        for (const QJsonValue& value : answer.value(QStringLiteral("data")).toArray()) {
            const QJsonObject entry = value.toObject();
            const qint64 size = int64Of(entry.value(QStringLiteral("size")));
            // A hostile sum must not overflow; it saturates instead.
            if (__builtin_add_overflow(total, size, &total))
                total = size > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
            QList<NoxRemoteFile*>* part = listingFiles(entry.value(QStringLiteral("files")).toArray());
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
            auto* file = new NoxRemoteFile(QString(), stringOf(entry.value(QStringLiteral("path"))), 0, size, 0);
            // "progress" is the count of bytes copied so far.
            copies->append(new NoxFileCopyInfo(id, file, size, int64Of(entry.value(QStringLiteral("progress")))));
        }
        if (!callStored(m_copyCallbacks, kind, id, code, copies))
            deleteList(copies);
        return;
    }
    case Shape::Connect:
        callStored(m_connectCallbacks, kind, id, code, stringOf(answer.value(QStringLiteral("deviceId"))),
                   stringOf(answer.value(QStringLiteral("deviceName"))),
                   intOf(answer.value(QStringLiteral("deviceType")), -1),
                   intOf(answer.value(QStringLiteral("appVersion")), -1));
        return;
    case Shape::Network:
        callStored(m_networkCallbacks, kind, id, code, stringOf(answer.value(QStringLiteral("ip"))),
                   portOf(answer.value(QStringLiteral("port"))), record.stringParam(1),
                   intOf(answer.value(QStringLiteral("networkState")), -1));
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
    }
}
