#pragma once

#include <atomic>
#include <functional>

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QMultiMap>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "NoxBackupAlbumInfo.h"
#include "NoxBackupHistRec.h"
#include "NoxBackupPhotoInfo.h"
#include "NoxSingleton.h"

class NoxBackupPhotoGroupTask;
class NoxBackupPhotoThumbnailGroupTask;
class NoxBackupPhotoTransferGroupTask;
class NoxBackupTask;
class NoxBaseFacility;
class NoxClientHelper;
class NoxLocalImgLoadTheard;

// Runs every photo-backup job: backing a phone's photos up into a local photo folder with
// resume and a per-device history, thumbnails for the photo pages, export, deletion, and
// the transfer of backed-up albums to another phone. Each step is a task; the results come
// back to onTaskExecuteResult. Task ids start at 10000000, above every file task's.
class NoxBackupOperator : public QObject
{
    Q_OBJECT
public:
    static NoxBackupOperator* instance() { return NoxSingleton<NoxBackupOperator>::instance(); }
    static void destroyInstance() { NoxSingleton<NoxBackupOperator>::destroyInstance(); }
    ~NoxBackupOperator() override;

    static constexpr int kFirstTaskId = 10000000;
    static constexpr int kPhotoBackup = NoxBackupHistRec::kPhotoBackup;
    // Codes of a phone that does not know the request.
    static constexpr int kCodeUnknownRequest = -2;
    static constexpr int kCodeNotSupported = 20000;
    static constexpr int kCodeTimeout = -1;
    // "type" of transferEnd: the transfer ran to its end, or the user stopped it.
    static constexpr int kTransferEnded = 1;
    static constexpr int kTransferStopped = 0;

    // Whether a device is connected (with that owner), on the LAN, and its LAN base URL.
    // The connection manager's deviceRoute unless replaced (tests).
    using RouteLookup =
        std::function<void(int usrId, const QString& deviceId, bool* found, bool* isLocal, QString* url)>;
    void setRouteLookup(RouteLookup lookup);

    struct LastBackup
    {
        qint64 lastTime = -1;
        QString photoFolder;
        int total = 0;
        int notBackedUp = 0;
    };

    // Returns the id of the request task, or -1 when a backup of the device runs already.
    int startBackup(const NoxBaseFacility& device, const QString& baseFolder);
    void pauseBackup(int groupId);
    // Returns the group's id (or -1 without a running backup) with its total and what waits.
    int backupProgress(const QString& deviceId, int* total, int* wait);
    LastBackup lastBackup(const QString& deviceId);
    void history(int userId, QList<NoxBackupHistRec>& records);
    bool hasHistory();
    bool exploreBackup(const QString& deviceId);

    void readAlbums(const QString& deviceId, const QString& photoFolder, QList<NoxBackupAlbumInfo>& albums,
                    bool withAll);
    void readPhotos(const QString& deviceId, const QString& photoFolder, const QString& albumId,
                    QList<NoxBackupPhotoInfo>& photos);

    // Both return the export task's id; albums -1 when the database cannot be opened.
    int exportAlbums(const QString& deviceId, const QString& photoFolder, const QString& targetFolder,
                     const QStringList& albumIds, const QStringList& albumNames);
    int exportPhotos(const QString& targetFolder, const QStringList& names, const QStringList& sourcePaths);
    void cancelExport(int taskId);

    void deletePhotos(const QString& deviceId, const QString& photoFolder, const QStringList& photoIds,
                      const QStringList& filePaths);

    // The thumbnail of a backed-up photo, empty until it has been made.
    QString thumbnailOf(const QString& deviceId, const QString& photoId, const QString& localPath);
    bool hasPhoneThumbnail(const QString& deviceId, const QString& photoId);

    // Returns the request's id, or -1 when the target is not connected.
    int startTransfer(const QString& sourceDeviceId, const QString& sourceFolder, const NoxBaseFacility& target);
    void stopTransfer(int taskId);

    static QString historyPath();
    static QString thumbnailFolder();
    static QString thumbnailKey(const QString& deviceId, const QString& photoId);
    // The phone's list answer as albums and photos (both in reverse of the phone's order).
    // An album's "files" may hold photo ids or photo objects.
    static void parsePhotoList(const QJsonObject& answer, QList<NoxBackupAlbumInfo>& albums,
                               QList<NoxBackupPhotoInfo>& photos);
    // A path in the photo folder for a photo new to it: neither a file nor a partial
    // download of another photo may be there.
    static QString newPhotoPath(const QString& photoFolder, const QString& photoName);

signals:
    void taskExecuteTimeout(QString deviceId, int type);
    void updateBackupTaskState(QString deviceId, int type, int total, int wait, int failed);
    void backupTaskPause(QString deviceId, int type, int total, int wait);
    void backupTaskFinished(QString deviceId, int type, int total, int failed);
    void backupTaskNotSupport(QString deviceId, int type);
    void backupPhotoThumbnailGenerated();
    void backupRecordInserted(QString deviceId, int deviceType, QString deviceName, QString path, qlonglong lastTime);
    void backupRecordRemoved(QString deviceId, int type);
    void backupRecordExplore(QString deviceId, int type);
    void updatePhotoOutputProgress(int taskId, int wait, int total, QString fileName);
    void photoOutputFinished(int taskId);
    // Before photoOutputFinished when some copies failed (a target that existed, a full disk).
    void photoOutputIncomplete(int taskId, int notExported, int total);
    void transferTaskStart(int taskId, int newId, int total);
    void transferTaskRefuse(int taskId);
    void transferTaskNotSupport(int taskId);
    void transferTaskTimeout(int taskId);
    void transferTaskUpdate(int taskId, int total, int wait, int failed, int skip);
    void transferTaskFinished(int taskId, int total, int wait, int failed, int skip);
    void transferTaskFailed(int taskId, int code);

public slots:
    void onTaskExecuteResult(int taskId, int code, QVariant data);
    void onUpdateBackupInfo(int id, qlonglong offset, int csVersion, QString checksum);
    void onImgLoaded(QString key, QString path);
    // The device's link dropped: its backup pauses, keeping what was downloaded.
    void pauseBackupOfDevice(QString deviceId);

protected:
    NoxBackupOperator();

private:
    friend class NoxSingleton<NoxBackupOperator>;

    int nextTaskId();
    void addTask(NoxBackupTask* task);
    NoxBackupTask* findTask(int taskId);
    NoxBackupTask* takeTask(int taskId);
    bool route(int usrId, const QString& deviceId, bool* isLocal, QString* url);

    void onPhotoList(NoxBackupTask* request, int code, const QJsonObject& answer);
    // Step 3: starts the next download; false when none was started.
    bool startNextDownload(NoxBackupPhotoGroupTask* group);
    void onDownloadResult(NoxBackupTask* task, int code);
    void endBackup(NoxBackupPhotoGroupTask* group);
    void insertHistory(const NoxBackupHistRec& record);
    void saveHistory();

    void startNextThumbnail(NoxBackupPhotoThumbnailGroupTask* group);
    void onThumbnailResult(NoxBackupTask* task);

    void onTransferAnswer(NoxBackupTask* request, int code, const QJsonObject& answer);
    void startNextUpload(NoxBackupPhotoTransferGroupTask* group);
    void onUploadResult(NoxBackupTask* task, int code);
    void sendTransferEnd(int toUid, int toDeviceType, const QString& deviceId, const QString& fromDeviceId,
                         int fromDeviceType, int type);

    NoxClientHelper* m_client = nullptr;
    std::atomic<int> m_nextTaskId{kFirstTaskId};
    QMutex m_tasksMutex;
    QList<NoxBackupTask*> m_tasks;
    QMutex m_historyMutex;
    QList<NoxBackupHistRec> m_history;
    // device id (lower case) -> (group task id, kind)
    QMultiMap<QString, QPair<int, int>> m_runningBackups;
    NoxLocalImgLoadTheard* m_loader = nullptr;
    QHash<QString, QString> m_thumbnails;
    RouteLookup m_routeLookup;
};
