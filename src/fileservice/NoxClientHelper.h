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
    // Transfers: bytes done of the total of this request.
    using ProgressCallback = std::function<void(int id, qint64 done, qint64 total)>;
    // askChecksum: what the phone holds of a staged upload.
    using ChecksumCallback =
        std::function<void(int id, int code, int csVersion, QString checksum, qint64 haveRead)>;
    // Photo backup exchanges whose caller reads the answer itself.
    using ObjectCallback = std::function<void(int id, int code, const QJsonObject& answer)>;

    // Streaming sends the file from the resume offset as it is read; buffered reads the rest
    // into memory first (for small files and the last part of a large one).
    enum class UploadForm
    {
        Streaming,
        Buffered,
    };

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
        LanGetFile = 101003,
        LanUploadFile = 101004,
        LanGetThumbnail = 101008,
        LanGetCollections = 101014,
        LanGetCollectionFiles = 101015,
        LanDeleteFileById = 101016,
        LanChecksum = 101017,
        LanAccessable = 101018,
        LanUploadFileBuffered = 101019,
        LanDesktopStartConnect = 102001,
        LanDisconnDisk = 102002,
        LanPhotoList = 103001,
        LanPhotoDownload = 103002,
        LanPhotoTransfer = 103003,
        LanPhotoAsk = 103004,
        LanPhotoUpload = 103005,
        LanPhotoUploadBuffered = 103006,
        LanPhotoSkip = 103007,
        LanPhotoTransferEnd = 103008,
        LanPhotoThumbnail = 103009,
        RelayConnectOpen = 202001,
        RelayConnectDisconnect = 202002,
        RelayConnectAnswer = 202003,
        RelayConnectDisconnected = 202004,
        RelayListCategory = 203001,
        RelayGetDirectory = 203002,
        RelayGetFile = 203003,
        RelayUploadFile = 203004,
        RelayDeleteFile = 203005,
        RelayRenameFile = 203006,
        RelayNewFolder = 203007,
        RelayGetThumbnail = 203008,
        RelayGetMultiSubPaths = 203009,
        RelayMoveFile = 203010,
        RelayGetCollections = 203011,
        RelayGetCollectionFiles = 203012,
        RelayDeleteFileById = 203013,
        RelayChecksum = 203014,
        RelayUploadFileBuffered = 203015,
        RelayVersionError = 204001,
        AccountAskNetwork = 205001,
        RelayPhotoList = 206001,
        RelayPhotoDownload = 206002,
        RelayPhotoTransfer = 206003,
        RelayPhotoAsk = 206004,
        RelayPhotoUpload = 206005,
        RelayPhotoUploadBuffered = 206006,
        RelayPhotoSkip = 206007,
        RelayPhotoTransferEnd = 206008,
        RelayPhotoThumbnail = 206009,
    };

    // Results of transfers besides the answer codes.
    static constexpr int kCodeDownloadFailed = 1;
    static constexpr int kCodeDownloadEmpty = -4;
    // Bytes a streaming upload leaves for its in-memory last request.
    static constexpr qint64 kHandOverBytes = 3145728;
    // Downloads are written as they arrive, in pieces of this size.
    static constexpr int kDownloadPieceBytes = 64 * 1024;
    static constexpr qint64 kDownloadBufferBytes = 4 * 1024 * 1024;
    // Beside the destination while a download is incomplete.
    static constexpr const char* kDownloadSuffix = ".NoxDiskDownload";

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

    // Transfers, LAN form. A download resumes from what the temp file (the local path followed
    // by ".NoxDiskDownload") holds, with the checksum and version the phone gave for it
    // before (empty and -1 the first time); the finished file replaces the local path.
    // In category 2 the remote file is a photo id, elsewhere a path.
    void getFileV2(int id, const QString& url, int category, const QString& remoteFile, const QString& localPath,
                   const QString& checksum, int csVersion, ProgressCallback progress, CodeCallback result);
    void getThumbnailV2(int id, const QString& url, int category, const QString& remoteFile,
                        const QString& localPath, CodeCallback result);
    // What the phone holds of the upload uploadFid of the file name into remoteFolder.
    void askChecksumV2(int id, const QString& url, const QString& name, int category, const QString& remoteFolder,
                       const QString& uploadFid, ChecksumCallback callback);
    // Uploads localPath into remoteFolder from offset; checksum and csVersion describe the
    // whole local file, valid is 1 when the phone's part may be continued.
    void uploadFileV2(int id, const QString& url, UploadForm form, const QString& localPath, int category,
                      const QString& remoteFolder, qint64 offset, int valid, int csVersion, const QString& checksum,
                      const QString& uploadFid, ProgressCallback progress, CodeCallback result);

    // Transfers, relay form.
    void getFileV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int category,
                   const QString& remoteFile, const QString& localPath, const QString& checksum, int csVersion,
                   ProgressCallback progress, CodeCallback result);
    void getThumbnailV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, int category,
                        const QString& remoteFile, const QString& localPath, CodeCallback result);
    void askChecksumV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, const QString& name,
                       int category, const QString& remoteFolder, const QString& uploadFid, ChecksumCallback callback);
    void uploadFileV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, UploadForm form,
                      const QString& localPath, int category, const QString& remoteFolder, qint64 offset, int valid,
                      int csVersion, const QString& checksum, const QString& uploadFid, ProgressCallback progress,
                      CodeCallback result);

    // Photo backup, LAN form. The source phone of an album transfer is named by
    // fromDeviceId and fromDeviceType.
    void getAllPhotosV2(int id, const QString& url, ObjectCallback callback);
    void askPhotoV2(int id, const QString& url, const QString& fromDeviceId, int fromDeviceType,
                    const QString& fileId, ObjectCallback callback);
    void downloadBackupPhotoV2(int id, const QString& url, const QString& fileId, const QString& localPath,
                               const QString& checksum, int csVersion, ProgressCallback progress,
                               CodeCallback result);
    void downloadBackupPhotoThumbnailV2(int id, const QString& url, const QString& fileId, const QString& localPath,
                                        CodeCallback result);
    void skipPhotoV2(int id, const QString& url, const QString& fromDeviceId, int fromDeviceType,
                     const QString& fileId, CodeCallback callback);
    // request: further keys of the transfer ("collections", "files").
    void transferV2(int id, const QString& url, const QString& fromDeviceId, int fromDeviceType,
                    const QJsonObject& request, ObjectCallback callback);
    void transferEndV2(int id, const QString& url, const QString& fromDeviceId, int fromDeviceType, int type,
                       CodeCallback callback);
    // photoName: the photo's name on its phone, which the target stores it under and which its
    // checksum covers; the local file may carry another name (IMG_1.jpg beside IMG.jpg).
    void uploadBackupPhotoV2(int id, const QString& url, UploadForm form, const QString& localPath,
                             const QString& fromDeviceId, int fromDeviceType, const QString& fileId,
                             const QString& photoName, qint64 offset, int csVersion, const QString& checksum,
                             ProgressCallback progress, CodeCallback result);

    // Photo backup, relay form.
    void getAllPhotosV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, ObjectCallback callback);
    void askPhotoV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, const QString& fromDeviceId,
                    int fromDeviceType, const QString& fileId, ObjectCallback callback);
    void downloadBackupPhotoV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, const QString& fileId,
                               const QString& localPath, const QString& checksum, int csVersion,
                               ProgressCallback progress, CodeCallback result);
    void downloadBackupPhotoThumbnailV3(int id, int toUid, const QString& toDeviceId, int toDeviceType,
                                        const QString& fileId, const QString& localPath, CodeCallback result);
    void skipPhotoV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, const QString& fromDeviceId,
                     int fromDeviceType, const QString& fileId, CodeCallback callback);
    void transferV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, const QString& fromDeviceId,
                    int fromDeviceType, const QJsonObject& request, ObjectCallback callback);
    void transferEndV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, const QString& fromDeviceId,
                       int fromDeviceType, int type, CodeCallback callback);
    void uploadBackupPhotoV3(int id, int toUid, const QString& toDeviceId, int toDeviceType, UploadForm form,
                             const QString& localPath, const QString& fromDeviceId, int fromDeviceType,
                             const QString& fileId, const QString& photoName, qint64 offset, int csVersion,
                             const QString& checksum, ProgressCallback progress, CodeCallback result);

    // Stops the download of that task: its temp file is deleted and it reports 1.
    void cancelDownload(int id);
    // Aborts the request of that task, if one is in flight; it then reports like any failure.
    void abortRequest(int id);

signals:
    // Downloads: what the phone said about the file at every step (offset, checksum
    // version, checksum); uploads: what the phone holds after a checksum answer.
    void uploadConvertInfo(int id, qlonglong offset, int csVersion, QString checksum);
    void uploadConvertInfo(int id, qlonglong offset, int csVersion);
    void uploadConvertInfo(int id, qlonglong offset);
    // Photo downloads, once the destination is opened.
    void updateBackupInfo(int id, qlonglong offset, int csVersion, QString checksum);
    void updateBackupInfo(int id, qlonglong offset, int csVersion);
    void updateBackupInfo(int id, qlonglong offset);

protected:
    void handleFinished(QNetworkReply* reply) override;
    void handleTimeout(QNetworkReply* reply) override;
    void handleUploadProgress(QNetworkReply* reply, qint64 sent, qint64 total) override;
    void handleDownloadProgress(QNetworkReply* reply, qint64 received, qint64 total) override;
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

    // The record stays valid while the request is in the table.
    NoxRequestRecord* send(int kind, int id, const QString& url, const QJsonObject& body,
                           const QMap<QString, QString>& headers, const QVariantList& params);
    void sendLan(int kind, int id, const QString& baseUrl, const QString& path, const QJsonObject& body,
                 QVariantList params = {});
    void sendRelayOperation(int kind, int id, const Target& target, const QString& cmd, QJsonObject body,
                            QVariantList params = {});
    void sendConnectMessage(int kind, int id, QJsonObject body);

    static QJsonArray entryArray(const QString& key, const QStringList& values);
    static QJsonObject listingBody(int category, const QString& path, const QString& collectionId, int* form);

    void deliverAnswer(const NoxRequestRecord& record, const QJsonObject& answer);
    void deliverFailure(const NoxRequestRecord& record, int code);

    // A download in flight, beside its record: where its bytes go and what the phone's
    // headers said about where they start.
    struct Download
    {
        QString destination;   // empty for thumbnails, which are written in place
        bool placed = false;   // the phone's headers were read and the file opened
        bool unusable = false; // the phone's bytes cannot continue what is held
        qint64 start = 0;      // file offset of the first byte of this answer
        qint64 written = 0;    // bytes of this answer written
    };
    // An upload in flight: what its hand-over and continuation need.
    struct Upload
    {
        int streamingKind = 0;  // the kind whose callbacks report, also for the continuation
        int bufferedKind = 0;   // the kind of the in-memory last part
        bool photo = false;
        QString uploadUrl;
        QMap<QString, QString> uploadHeaders; // offset, checksum, csVersion and valid change on continuation
        QString askUrl;                       // the checksum query of the hand-over
        int askKind = 0;
        QJsonObject askBody;
        QMap<QString, QString> askHeaders;
        QString localPath;
        // The name the receiving side stores the file under: the local file's own name, or a
        // photo's name on its phone.
        QString partName;
        qint64 fileSize = 0;
        qint64 offset = 0;
        QString checksum;
        int csVersion = -1;
        bool handedOver = false;
    };

    static bool isDownloadKind(int kind);
    static bool isThumbnailKind(int kind);
    static bool isStreamingUploadKind(int kind);
    static bool isUploadKind(int kind);

    void startDownload(int kind, int id, const QString& url, QJsonObject body, const QMap<QString, QString>& headers,
                       const QString& baseUrl, const QString& localPath);
    void startUpload(int kind, int id, Upload upload, const QVariantList& params);
    void onDownloadReadyRead(QNetworkReply* reply);
    // Reads the phone's headers once and opens the file where its bytes go.
    void placeDownload(QNetworkReply* reply, NoxRequestRecord* record, Download& download);
    void writeDownloadData(QNetworkReply* reply, NoxRequestRecord* record, Download& download);
    void finishDownload(QNetworkReply* reply);
    void handOver(QNetworkReply* reply, NoxRequestRecord* record, Upload& upload);
    void continueUpload(int id, Upload upload, const QJsonObject& answer);
    void finishUpload(QNetworkReply* reply);
    void callResult(int kind, int id, int code);
    void callProgress(int kind, int id, qint64 done, qint64 total);

    // By record: a record is unique while its request is in the table.
    std::map<const NoxRequestRecord*, Download> m_downloads;
    std::map<const NoxRequestRecord*, Upload> m_uploads;
    std::map<const NoxRequestRecord*, Upload> m_handOvers; // the checksum query of a hand-over
    std::map<int, ProgressCallback> m_progressCallbacks;
    std::map<int, ChecksumCallback> m_checksumCallbacks;
    std::map<int, ObjectCallback> m_objectCallbacks;

    std::map<int, CodeCallback> m_codeCallbacks;
    std::map<int, UrlCallback> m_urlCallbacks;
    std::map<int, FileListCallback> m_fileListCallbacks;
    std::map<int, SubPathsCallback> m_subPathsCallbacks;
    std::map<int, CategoryCallback> m_categoryCallbacks;
    std::map<int, CopyCallback> m_copyCallbacks;
    std::map<int, ConnectCallback> m_connectCallbacks;
    std::map<int, NetworkCallback> m_networkCallbacks;
};
