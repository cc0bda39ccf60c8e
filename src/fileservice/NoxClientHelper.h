#pragma once

#include <functional>
#include <map>

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include "NoxNetworkHelper.h"
#include "NoxSingleton.h"

class NoxFileCopyInfo;
class NoxRemoteCategory;
class NoxRemoteFile;
class NoxRequestRecord;

// The client of a phone's file service, straight to the phone on the LAN ("V2": plain
// HTTP to its base URL) or through the relay file server ("V3": HTTPS, addressed by the
// phone owner's id, the phone's device id and device type, under the session cookie).
//
// Every request expires after 15 s. Each operation keeps one stored callback per transport:
// a call replaces it, so all requests of that operation in flight report to the callback
// given last and are told apart by their task id. Lists handed to callbacks are new heap
// lists of new objects, owned by the receiver.
//
// Codes: the answer's "code" (1 when it has none); -1 when no usable answer came in time;
// -2 when the phone's service does not know the request (an unusable answer with an HTTP
// status other than 200), reported only by the operations whose callers tell an older app
// apart: accessable, desktopStartConnect and the album listing.
class NoxClientHelper : public NoxNetworkHelper
{
    Q_OBJECT
public:
    static NoxClientHelper* instance() { return NoxSingleton<NoxClientHelper>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxClientHelper>::destroyInstance(); }

    using CodeCallback = std::function<void(int id, int code)>;
    // accessable: the base URL that was asked, so that a caller probing several addresses
    // knows which one answered.
    using UrlCallback = std::function<void(int id, int code, QString baseUrl)>;
    using FileListCallback = std::function<void(int id, int code, QList<NoxRemoteFile*>* files)>;
    // getMultiSubPaths: the sum of the answer's sizes and the files of every folder asked.
    using SubPathsCallback = std::function<void(int id, int code, qint64 total, QList<NoxRemoteFile*>* files)>;
    using CategoryCallback = std::function<void(int id, int code, QList<NoxRemoteCategory*>* categories)>;
    using CopyCallback = std::function<void(int id, int code, QList<NoxFileCopyInfo*>* copies)>;
    using ConnectCallback =
        std::function<void(int id, int code, QString deviceId, QString deviceName, int deviceType, int appVersion)>;
    // askNetwork: the phone's current address and network state, and the device id asked.
    using NetworkCallback =
        std::function<void(int id, int code, QString ip, int port, QString deviceId, int networkState)>;

    // Request kinds: 101 LAN file service, 102 LAN connection messages, 202 relay connection
    // messages, 203 relay file operations, 204 relay version report, 205 network query.
    enum RequestKind
    {
        LanListCategory = 101001,
        LanGetDirectory = 101002,
        LanDeleteFile = 101005,
        LanRenameFile = 101006,
        LanNewFolder = 101007,
        LanGetMultiSubPaths = 101009,
        LanMoveFile = 101010,
        LanCopyFile = 101011,
        LanCopyFileProgress = 101012,
        LanCancelCopyFile = 101013,
        LanGetCollections = 101014,
        LanGetCollectionFiles = 101015,
        LanDeleteFileById = 101016,
        LanAccessable = 101018,
        LanDesktopStartConnect = 102001,
        LanDisconnDisk = 102002,
        RelayConnectOpen = 202001,
        RelayConnectDisconnect = 202002,
        RelayConnectAnswer = 202003,
        RelayConnectDisconnected = 202004,
        RelayListCategory = 203001,
        RelayGetDirectory = 203002,
        RelayDeleteFile = 203005,
        RelayRenameFile = 203006,
        RelayNewFolder = 203007,
        RelayGetMultiSubPaths = 203009,
        RelayMoveFile = 203010,
        RelayGetCollections = 203011,
        RelayGetCollectionFiles = 203012,
        RelayDeleteFileById = 203013,
        RelayVersionError = 204001,
        AccountAskNetwork = 205001,
    };

    static constexpr qint64 kRequestTimeoutMs = 15000;
    // Answers that list files: a phone folder of 100,000 entries with long paths must fit.
    static constexpr qint64 kMaxListingReplyBytes = 64 * 1024 * 1024;
    static constexpr int kCodeMissing = 1;
    static constexpr int kCodeNoAnswer = -1;
    static constexpr int kCodeUnknownRequest = -2;
    // The album category holds collections instead of folders.
    static constexpr int kAlbumCategory = 2;
    // What the version report tells the relay about this client.
    static constexpr int kVersionErrorCode = 20000;

    // The relay file server's base: its address followed by "/noxdisk/".
    static QString relayBase();

    // LAN form: the phone's base URL "http://ip:port".
    void listCategoryV2(int id, const QString& url, CategoryCallback callback);
    // Category 2: an empty collection id lists the albums, another one an album's contents;
    // any other category lists the folder at path.
    void getDirectoryV2(int id, const QString& url, int category, const QString& path, const QString& collectionId,
                        FileListCallback callback);
    void getMultiSubPathsV2(int id, const QString& url, int category, const QStringList& paths,
                            SubPathsCallback callback);
    void newFolderV2(int id, const QString& url, int category, const QString& path, CodeCallback callback);
    void renameFileV2(int id, const QString& url, int category, const QString& path, const QString& newName,
                      CodeCallback callback);
    // In category 2 the entries are photo ids, elsewhere paths.
    void deleteFileV2(int id, const QString& url, int category, const QStringList& entries, FileListCallback callback);
    void moveFileV2(int id, const QString& url, int srcCategory, const QStringList& srcPaths, int dstCategory,
                    const QString& dstFolder, FileListCallback callback);
    // copyTaskId names the job on the phone; progress and cancel name it again.
    void copyFileV2(int id, const QString& url, const QString& copyTaskId, int srcCategory, const QStringList& srcPaths,
                    int dstCategory, const QString& dstFolder, CopyCallback callback);
    void copyFileProgressV2(int id, const QString& url, const QString& copyTaskId, CopyCallback callback);
    void cancelCopyFileV2(int id, const QString& url, const QString& copyTaskId, CodeCallback callback);
    void accessable(int id, const QString& url, int toUid, const QString& toDeviceId, int toDeviceType, int type,
                    UrlCallback callback);
    void desktopStartConnect(int id, const QString& url, ConnectCallback callback);
    void disconnDisk(int id, const QString& url, int toUid, CodeCallback callback);

    // Relay form: the phone's owner, device id and device type.
    void listCategoryV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, CategoryCallback callback);
    void getDirectoryV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int category,
                        const QString& path, const QString& collectionId, FileListCallback callback);
    void getMultiSubPathsV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int category,
                            const QStringList& paths, SubPathsCallback callback);
    void newFolderV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int category, const QString& path,
                     CodeCallback callback);
    void renameFileV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int category, const QString& path,
                      const QString& newName, CodeCallback callback);
    void deleteFileV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int category,
                      const QStringList& entries, FileListCallback callback);
    void moveFileV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int srcCategory,
                    const QStringList& srcPaths, int dstCategory, const QString& dstFolder, FileListCallback callback);

    // Connection messages through the relay ("/noxdisk/msg/connect").
    void connectOpen(int id, int toUid, const QString& toDeviceId, int toDeviceType, CodeCallback callback);
    // "ACCEPT" or "REJECT_TOKEN" for the push pushId.
    void connectAnswer(int id, bool accept, const QString& pushId, int toUid, const QString& toDeviceId,
                       int toDeviceType, CodeCallback callback);
    void connectDisconnect(int id, int toUid, const QString& toDeviceId, int toDeviceType, CodeCallback callback);
    void connectDisconnected(int id, const QString& pushId, int toUid, const QString& toDeviceId, int toDeviceType,
                             CodeCallback callback);

    // Tells the relay which version this client is (it does not handle a push).
    void reportVersionError(int id, CodeCallback callback = CodeCallback());
    // Asks the account server where a phone is now.
    void askNetwork(int id, int toUid, const QString& toDeviceId, int toDeviceType, NetworkCallback callback);

    // Aborts the request of that task, if one is in flight; it then reports like any failure.
    void abortRequest(int id);

protected:
    void handleFinished(QNetworkReply* reply) override;
    void handleTimeout(QNetworkReply* reply) override;
    qint64 replyLimit(const NoxRequestRecord& record) const override;

private:
    friend class NoxSingleton<NoxClientHelper>;
    NoxClientHelper();

    struct Target
    {
        int toUid;
        QString toDeviceId;
        int toDeviceType;
    };

    // The headers every request carries: the signed-in user and this PC.
    static QMap<QString, QString> routingHeaders();
    static QMap<QString, QString> relayHeaders(const Target& target);
    static QString lanUrl(const QString& baseUrl, const QString& path);

    void send(int kind, int id, const QString& url, const QJsonObject& body, const QMap<QString, QString>& headers,
              const QVariantList& params);
    void sendLan(int kind, int id, const QString& baseUrl, const QString& path, const QJsonObject& body,
                 QVariantList params = {});
    void sendRelayOperation(int kind, int id, const Target& target, const QString& cmd, QJsonObject body,
                            QVariantList params = {});
    void sendConnectMessage(int kind, int id, QJsonObject body);

    static QJsonArray entryArray(const QString& key, const QStringList& values);
    static QJsonObject listingBody(int category, const QString& path, const QString& collectionId, int* form);

    void deliverAnswer(const NoxRequestRecord& record, const QJsonObject& answer);
    void deliverFailure(const NoxRequestRecord& record, int code);

    std::map<int, CodeCallback> m_codeCallbacks;
    std::map<int, UrlCallback> m_urlCallbacks;
    std::map<int, FileListCallback> m_fileListCallbacks;
    std::map<int, SubPathsCallback> m_subPathsCallbacks;
    std::map<int, CategoryCallback> m_categoryCallbacks;
    std::map<int, CopyCallback> m_copyCallbacks;
    std::map<int, ConnectCallback> m_connectCallbacks;
    std::map<int, NetworkCallback> m_networkCallbacks;
};
