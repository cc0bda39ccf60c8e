#pragma once

#include <atomic>
#include <functional>

#include <QHash>
#include <QList>
#include <QObject>
#include <QRecursiveMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include "NoxSingleton.h"
#include "NoxTransferListFile.h"

class NoxAbstractFile;
class NoxBaseFacility;
class NoxClientHelper;
class NoxFileConvertInfo;
class NoxFileCopyInfo;
class NoxFileDownloadInfo;
class NoxFileUploadInfo;
class NoxRemoteCategory;
class NoxRemoteFile;
class NoxRemoteFileTask;
class NoxTransferListWriter;
class QTimer;

// The one way the pages reach a phone's storage: every request becomes a task, queued
// transfers and thumbnails start from a 500 ms timer within their limits, and every answer
// comes back here to become a signal. Owns the transfer records and keeps them on disk.
class NoxRemoteFileOperator : public QObject
{
    Q_OBJECT
public:
    static NoxRemoteFileOperator* instance() { return NoxSingleton<NoxRemoteFileOperator>::instance(); }
    // The operator if it exists; late answers after shutdown must not bring it back.
    static NoxRemoteFileOperator* existing();
    static void destroyInstance() { NoxSingleton<NoxRemoteFileOperator>::destroyInstance(); }
    ~NoxRemoteFileOperator() override;

    enum RecordKind
    {
        DownloadRecords = 100,
        UploadRecords = 200,
        FinishedRecords = 300,
    };
    static constexpr int kTickMs = 500;
    static constexpr int kMaxRunningTransfers = 5;
    static constexpr int kMaxRunningSmallTasks = 5;
    static constexpr int kTaskIdRange = 10000000;
    static constexpr int kCodeTimeout = -1;
    static constexpr int kCodeNoPermission = 100;
    // Answer to the overwrite question: download every file again; any other mode skips
    // the files already there.
    static constexpr int kGroupModeOverwrite = 0;

    // Where the connection manager says a phone is.
    struct Route
    {
        bool found = false;
        bool isLocal = false;
        QString url;
        QString ownerName;
        QString deviceName;
    };
    using RouteLookup = std::function<Route(int uid, const QString& deviceId)>;
    // By default the connection manager, when it runs, answers route look-ups and hears of
    // time-outs; it is never started from here. Tests answer look-ups themselves.
    void setRouteLookup(RouteLookup lookup) { m_routeLookup = std::move(lookup); }
    static Route connectManagerRoute(int uid, const QString& deviceId);

    // Requests; each returns the id of the task it created (-1 when nothing was asked).
    int getCategoryListV2(const QString& deviceId, const QString& url);
    int getCategoryListV3(int toUid, int toDeviceType, const QString& deviceId);
    int getFileListV2(const QString& deviceId, const QString& url, int category, const QString& path);
    int getFileListV3(int toUid, int toDeviceType, const QString& deviceId, int category, const QString& path);
    int makeDirectoryV2(const QString& deviceId, const QString& url, int category, const QString& path);
    int makeDirectoryV3(int toUid, int toDeviceType, const QString& deviceId, int category, const QString& path);
    int renameFileV2(const QString& deviceId, const QString& url, int category, const QString& path,
                     const QString& newName);
    int renameFileV3(int toUid, int toDeviceType, const QString& deviceId, int category, const QString& path,
                     const QString& newName);
    int deleteFilesV2(const QString& deviceId, const QString& url, int category, const QStringList& paths);
    int deleteFilesV3(int toUid, int toDeviceType, const QString& deviceId, int category, const QStringList& paths);
    int moveFilesV2(const QString& deviceId, const QString& url, int srcCategory, const QStringList& srcPaths,
                    int dstCategory, const QString& dstPath);
    int moveFilesV3(int toUid, int toDeviceType, const QString& deviceId, int srcCategory, const QStringList& srcPaths,
                    int dstCategory, const QString& dstPath);
    int copyFiles(const QString& url, int srcCategory, const QStringList& srcPaths, int dstCategory,
                  const QString& dstPath);
    int queryCopyProgress(const QString& url, int copyTaskId);
    int cancelCopy(const QString& url, int copyTaskId);

    // Downloads files and folder trees of one category into localFolder; returns the group id.
    int downloadFiles(const NoxBaseFacility& device, const QList<NoxRemoteFile*>& files, int category,
                      const QString& localFolder);
    void answerGroupDownload(int groupId, int mode);
    void uploadFile(const QString& localPath, int category, const QString& remoteFolder, const NoxBaseFacility& device);
    void uploadDirectory(const QString& localFolder, int category, const QString& remoteParent,
                         const NoxBaseFacility& device);

    // A cached local copy, or an empty string while it is being fetched.
    QString thumbnailPath(const NoxRemoteFile& file, int category, const NoxBaseFacility& device);
    QString tmpFilePath(const NoxRemoteFile& file, int category, const NoxBaseFacility& device);
    static QString cacheKey(const QString& remotePath, const QString& deviceId);
    static QString thumbnailFolder();
    static QString tmpFolder();

    void pauseDownload(int taskId);
    void pauseUpload(int taskId);
    void cancelDownload(int taskId);
    void cancelUpload(int taskId);
    void retryDownload(int taskId);
    void retryUpload(int taskId);
    void retryAllDownloads();
    void retryAllUploads();
    void removeFinished(int taskId);
    void removeFailedDownload(int taskId);
    void removeFailedUpload(int taskId);
    void clearFinished();

    QList<NoxFileDownloadInfo*> downloadList();
    QList<NoxFileUploadInfo*> uploadList();
    QList<NoxFileConvertInfo*> finishedList();
    NoxFileConvertInfo* findRecord(int taskId, int kind);

    // The live task of that id, or null.
    NoxRemoteFileTask* findTask(int taskId);
    int taskCount();
    int runningTransfers() const;
    int runningSmallTasks() const;
    int downloadCount();
    int uploadCount();
    // Writes the transfer list now if a change is waiting; true when the file is current.
    bool flushTransferList();
    QString transferListPath() const;

    // Answers of the tasks. Lists passed in become the operator's.
    void onTaskFinishedV2(int taskId, int code, QList<NoxAbstractFile*>* payload, QList<NoxFileCopyInfo*>* copyInfos);
    void onTaskFinishedV3(int taskId, int code, QList<NoxAbstractFile*>* payload);
    void onTaskProgress(int taskId, qint64 done, qint64 total);

    // Whether a name from the phone may become one component of a local path.
    static bool isSafeName(const QString& name);
    // The local path for remotePath below remoteFolder, placed below localFolder; empty when
    // the phone's path leaves its folder or names something no local path may be.
    static QString localPathFor(const QString& remotePath, const QString& remoteFolder, const QString& localFolder);

signals:
    void fileDownloadCancel(int taskId);
    void fileDownloadPause(int taskId);
    void fileDownloadErrorTaskMove(int taskId);
    void fileDownloadStartV2(QString localFilePath);
    void fileDownloadSuccessV2(QString localFilePath);
    void fileDownloadErrorV2(QString localFilePath);
    void allDownloadsSuccessV2(int failed);
    void fileUploadCancel(int taskId);
    void fileUploadPause(int taskId);
    void fileUploadErrorTaskMove(int taskId);
    void fileConvertedTaskMove(int taskId);
    void fileGroupDownloadQuery(int taskId, int fileCount, QString deviceId);
    void fileUploadStartV2(QString localFilePath, QString deviceId);
    void fileUploadSuccessV2(QString remoteFilePath, QString deviceId);
    void fileUploadErrorV2(QString remoteFilePath, QString deviceId);
    void allUploadSuccessV2(int failed);
    void fileCopyStartV2(int taskId, QString remoteServer, QList<NoxFileCopyInfo*>* list);
    void fileCopyProgressV2(int taskId, QList<NoxFileCopyInfo*>* list);
    void fileCopyErrorV2(int taskId, QString remoteServer);
    void renameFileFinishedV2(QString renameFilePath, QString deviceId);
    void renameFileFailedV2(int code, QString deviceId);
    void makeDiretoryFinishedV2(QString newDirPath, QString deviceId);
    void makeDirectoryFailedV2(int code, QString deviceId);
    void deleteFileFinishedV2(QString deleteFilePath, QString deviceId);
    void moveFileFinishedV2(QString srcFilePath, QString dstDirPath, QString deviceId);
    void thumbnailDownloadFinishedV2(QString thumbnailFilePath, QString deviceId);
    void tmpFileDownloadFinishedV2(QString localPath);
    void tmpFileDownloadErrorV2(QString remotePath);
    void getFileListSuccessV2(int category, QString remoteDirPath, QString deviceId, QList<NoxRemoteFile*>* list);
    void getCategoryListSuccess(QString deviceId, QList<NoxRemoteCategory*>* list);
    void uploadTaskProgressV2(int taskId, int progress);
    void downloadTaskProgressV2(int taskId, int progress);
    void taskExecuteTimeoutV2(int taskType, QString deviceId);
    void taskExecuteNoPermission(int taskType, QString deviceId);
    void convertCountChanged(int download, int upload);
    // Every answer of a task, before it is handled: the code the phone (or the time-out) gave.
    // A failed transfer keeps the id of the task that failed, so callers can say why.
    void taskFinished(int taskId, int taskType, int code);

public slots:
    void onCheckTaskTimer();
    void onConvertInfoUpdate(int taskId, qlonglong haveRead, int csVersion, QString checksum);

protected:
    NoxRemoteFileOperator();

private:
    friend class NoxSingleton<NoxRemoteFileOperator>;

    enum class Slot
    {
        None,
        Transfer,
        Small,
    };

    int nextTaskId();
    // Looks for waiting tasks to start once control is back in the event loop.
    void scheduleCheck();
    bool addTask(NoxRemoteFileTask* task);
    // Appends and executes; a task refused by the list is deleted.
    int startTask(NoxRemoteFileTask* task, Slot slot = Slot::None);
    int queueTask(NoxRemoteFileTask* task);
    NoxRemoteFileTask* takeTask(int taskId);
    void dropTask(NoxRemoteFileTask* task);
    // Takes a transfer's task out and stops its request; a cancelled download also loses its
    // partial file, a paused or cancelled upload only its request.
    void stopTransferTask(int taskId, bool dropPartialFile);
    // Stops an active transfer's task and leaves its record paused at the bytes it holds;
    // false when there was nothing to pause.
    bool pauseRecord(NoxFileConvertInfo* record);
    void onTaskFinished(int taskId, int code, QList<NoxAbstractFile*>* payload, QList<NoxFileCopyInfo*>* copyInfos);

    void handleTimeout(NoxRemoteFileTask* task);
    void handleNoPermission(NoxRemoteFileTask* task);
    void handleDownloadResult(NoxRemoteFileTask* task, int code);
    void handleUploadResult(NoxRemoteFileTask* task, int code);
    void handleChecksumResult(NoxRemoteFileTask* task, int code);
    void handleSubListResult(NoxRemoteFileTask* task, int code, QList<NoxAbstractFile*>* payload);
    void handleFileListResult(NoxRemoteFileTask* task, int code, QList<NoxAbstractFile*>* payload);
    void handleCacheResult(NoxRemoteFileTask* task, int code);

    NoxFileDownloadInfo* downloadRecord(int taskId);
    NoxFileUploadInfo* uploadRecord(int taskId);
    Route route(int uid, const QString& deviceId) const;
    // The way to the phone now, when it is known; relayed and url are left as they are else.
    void currentRoute(int uid, const QString& deviceId, bool* relayed, QString* url) const;
    // A download or upload task for the record, LAN when url is not empty.
    NoxRemoteFileTask* downloadTask(NoxFileDownloadInfo* record, bool relayed, const QString& url);
    NoxRemoteFileTask* uploadTask(NoxFileUploadInfo* record, bool relayed, const QString& url, int valid,
                                  qint64 offset);
    NoxRemoteFileTask* checksumTask(NoxFileUploadInfo* record, bool relayed, const QString& url);
    static QString uploadTarget(const NoxFileUploadInfo* record);
    static QString remoteIdOf(const NoxRemoteFile* file, int category);

    // Group downloads.
    void groupReady(NoxRemoteFileTask* group);
    void startGroup(NoxRemoteFileTask* group, int mode);
    static bool localTargetExists(const QString& localPath);

    void allDoneCheck(int kind);
    void countsChanged();
    void dropCacheEntries(const QString& remotePath, const QString& deviceId);
    void restartDownload(NoxFileDownloadInfo* record);
    void restartUpload(NoxFileUploadInfo* record);

    NoxTransferListFile::Lists snapshot();

    NoxClientHelper* m_client;
    QRecursiveMutex m_downloadMutex;
    QList<NoxFileDownloadInfo*> m_downloads;
    QRecursiveMutex m_uploadMutex;
    QList<NoxFileUploadInfo*> m_uploads;
    QRecursiveMutex m_finishedMutex;
    QList<NoxFileConvertInfo*> m_finished;
    QHash<QString, QString> m_thumbnailPaths;
    QHash<QString, int> m_thumbnailStates;
    QHash<QString, QString> m_tmpFilePaths;
    QHash<QString, int> m_tmpFileStates;
    QTimer* m_timer;
    std::atomic<int> m_nextTaskId{0};
    QRecursiveMutex m_taskMutex;
    QList<NoxRemoteFileTask*> m_tasks;
    QHash<int, NoxRemoteFileTask*> m_taskIndex; // the same tasks by id
    bool m_checkScheduled = false;
    // Tasks holding one of the timer's slots, by id: a slot is given back exactly once,
    // when its task leaves the list, so the counts can neither drift nor go below zero.
    QSet<int> m_transferSlots;
    QSet<int> m_smallSlots;
    RouteLookup m_routeLookup;
    NoxTransferListWriter* m_writer;
};
