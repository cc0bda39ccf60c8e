/*
 * Runs photo backups from a device into a local folder, album transfers from a backed-up folder to
 * another device, photo exports and video thumbnail downloads. Each piece of work is a
 * NoxBackupTask owned by m_tasks under m_tasksMutex. Finished tasks report through
 * onTaskExecuteResult, which takes the task out of the list and dispatches by kind. A backup
 * starts with a request task, then a group task that holds the photos still to fetch and runs one
 * download at a time; each result starts the next, until the list is empty, the failure budget is
 * spent or a pause arrives, and endBackup then writes a history record. Transfers follow the same
 * pattern with an upload group. m_runningBackups (lower-cased device id to group id and kind)
 * refuses a second backup of one device, and the history list lives under m_historyMutex and is
 * written to file after every change.
 */
#include "NoxBackupOperator.h"

#include <limits>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QMutexLocker>
#include <QSet>

#include "NoxAbstractFile.h"
#include "NoxBackupPaths.h"
#include "NoxBackupPhotoDownloadTask.h"
#include "NoxBackupPhotoGroupTask.h"
#include "NoxBackupPhotoOutputTask.h"
#include "NoxBackupPhotoReqTask.h"
#include "NoxBackupPhotoThumbnailDownloadTask.h"
#include "NoxBackupPhotoThumbnailGroupTask.h"
#include "NoxBackupPhotoTransferGroupTask.h"
#include "NoxBackupPhotoTransferReqTask.h"
#include "NoxBackupPhotoTransferUploadTask.h"
#include "NoxBaseFacility.h"
#include "NoxClientHelper.h"
#include "NoxFileChecksum.h"
#include "NoxLocalFile.h"
#include "NoxLocalImgLoadTheard.h"
#include "NoxPhotoDatabase.h"
#include "NoxRemoteConnectManager.h"
#include "NoxUtils.h"

namespace {

// File name of the history, kept directly in the data directory (see historyPath).
const QString kHistoryFileName = QStringLiteral("backupRecordData.NoxInfo");
// The checksum method this client computes.
constexpr int kChecksumVersion = 1;

// Device ids are compared without case: this lower-cased form is the key of m_runningBackups and
// is what every history lookup compares.
QString key(const QString& deviceId)
{
    return deviceId.toLower();
}

// Gives a folder ending in one slash so names can be appended directly, e.g. "C:/out" becomes
// "C:/out/" and "C:/out/" stays as it is.
QString withSlash(const QString& folder)
{
    return folder.endsWith(QLatin1Char('/')) ? folder : folder + QLatin1Char('/');
}

// Both codes mean the device does not handle the request; callers turn them into the "not
// supported" signals instead of a refusal or a timeout.
bool notSupported(int code)
{
    return code == NoxBackupOperator::kCodeUnknownRequest || code == NoxBackupOperator::kCodeNotSupported;
}

} // namespace

// Loads the history first, so the migration loop below and all later lookups see the stored
// records, then starts the thumbnail loader thread on the thumbnail folder.
NoxBackupOperator::NoxBackupOperator()
{
    m_history = NoxBackupHistRec::readFile(historyPath());
    m_client = NoxClientHelper::instance();
    m_loader = new NoxLocalImgLoadTheard(thumbnailFolder());
    m_loader->start();
    // Brings the database of every stored photo backup up to date before any backup or view can
    // open it.
    for (const NoxBackupHistRec& rec : qAsConst(m_history)) {
        if (rec.kind == kPhotoBackup)
            NoxPhotoDatabase::migrate(NoxBackupPaths::databaseDir(rec.deviceId, rec.photoFolder));
    }
    // QOverload picks the four-argument form of updateBackupInfo; these checksum reports feed
    // onUpdateBackupInfo, which saves resume data while a download runs.
    connect(m_client, QOverload<int, qlonglong, int, QString>::of(&NoxClientHelper::updateBackupInfo), this,
            &NoxBackupOperator::onUpdateBackupInfo);
    connect(m_loader, &NoxLocalImgLoadTheard::imgLoaded, this, &NoxBackupOperator::onImgLoaded);
}

// Stops the loader first, then swaps the task list out under the lock and deletes the tasks
// outside it, so the mutex is not held while task destructors run.
NoxBackupOperator::~NoxBackupOperator()
{
    delete m_loader;
    QList<NoxBackupTask*> tasks;
    {
        QMutexLocker locker(&m_tasksMutex);
        tasks.swap(m_tasks);
    }
    qDeleteAll(tasks);
}

// An empty lookup makes route fall back to the connection manager.
void NoxBackupOperator::setRouteLookup(RouteLookup lookup)
{
    m_routeLookup = std::move(lookup);
}

QString NoxBackupOperator::historyPath()
{
    return NoxUtils::dataDir() + QLatin1Char('/') + kHistoryFileName;
}

// Ends in a slash: callers append thumbnailKey and ".png" directly.
QString NoxBackupOperator::thumbnailFolder()
{
    return NoxUtils::dataDir() + QStringLiteral("/backup/thumbnail/");
}

// Gives "<md5 of photo id>@<md5 of device id>", used both as the thumbnail file stem and as the
// key of m_thumbnails.
QString NoxBackupOperator::thumbnailKey(const QString& deviceId, const QString& photoId)
{
    return NoxUtils::md5Hex(photoId) + QLatin1Char('@') + NoxUtils::md5Hex(deviceId);
}

int NoxBackupOperator::nextTaskId()
{
    // Ids stay in the backup range, above the file tasks', also after the counter wraps.
    int current = m_nextTaskId.load();
    int id = 0;
    int next = 0;
    // compare_exchange_weak reloads current when another thread got in first, so concurrent
    // callers each receive a distinct id. Example: with current below kFirstTaskId, the id is
    // kFirstTaskId and the counter becomes kFirstTaskId + 1; at INT_MAX the id is INT_MAX and the
    // counter goes back to kFirstTaskId instead of overflowing.
    do {
        id = current < kFirstTaskId ? kFirstTaskId : current;
        next = id == std::numeric_limits<int>::max() ? kFirstTaskId : id + 1;
    } while (!m_nextTaskId.compare_exchange_weak(current, next));
    return id;
}

// The list takes ownership; the task stays there until takeTask or the destructor removes it.
void NoxBackupOperator::addTask(NoxBackupTask* task)
{
    QMutexLocker locker(&m_tasksMutex);
    m_tasks.append(task);
}

// Returns the first task with this id but leaves it in the list; nullptr when there is none.
NoxBackupTask* NoxBackupOperator::findTask(int taskId)
{
    QMutexLocker locker(&m_tasksMutex);
    for (NoxBackupTask* task : qAsConst(m_tasks)) {
        if (task->taskId() == taskId)
            return task;
    }
    return nullptr;
}

// Removes and returns the task, passing ownership to the caller; nullptr when it is not listed.
// Taking the task is what makes its result be handled only once.
NoxBackupTask* NoxBackupOperator::takeTask(int taskId)
{
    QMutexLocker locker(&m_tasksMutex);
    for (int i = 0; i < m_tasks.size(); ++i) {
        if (m_tasks.at(i)->taskId() == taskId)
            return m_tasks.takeAt(i);
    }
    return nullptr;
}

// Uses the injected lookup when set, otherwise the connection manager. isLocal is true only for a
// found local route, and url is filled only then; a remote route gives an empty url. Returns
// whether the device was found at all.
bool NoxBackupOperator::route(int usrId, const QString& deviceId, bool* isLocal, QString* url)
{
    bool found = false;
    bool local = false;
    QString base;
    if (m_routeLookup)
        m_routeLookup(usrId, deviceId, &found, &local, &base);
    else
        NoxRemoteConnectManager::instance()->deviceRoute(usrId, deviceId, &found, &local, &base);
    if (isLocal)
        *isLocal = found && local;
    if (url)
        *url = found && local ? base : QString();
    return found;
}

// ---- Backup -------------------------------------------------------------------------

int NoxBackupOperator::startBackup(const NoxBaseFacility& device, const QString& baseFolder)
{
    // Returns -1 while a backup of this device runs. The entry is only added in onPhotoList, so
    // two request tasks can still be in flight; onPhotoList checks again.
    if (m_runningBackups.contains(key(device.deviceId())))
        return -1;
    const int id = nextTaskId();
    // The device's url is passed only for a local device; remote devices get an empty one.
    auto* task =
        new NoxBackupPhotoReqTask(id, device.usrId(), device.deviceType(), device.deviceId(), device.deviceName(),
                                  device.isLocal() ? device.url() : QString(), device.isLocal(), baseFolder, this);
    addTask(task);
    // The returned id is that of the request task; the photo list arrives later in onPhotoList.
    task->execute();
    return id;
}

// Fills the lists only when "code" is the number 0. Photos without id or name, and repeated ids,
// are dropped; because the arrays are walked from the end, the last entry with a given id is the
// one kept. Albums follow the same rules.
void NoxBackupOperator::parsePhotoList(const QJsonObject& answer, QList<NoxBackupAlbumInfo>& albums,
                                       QList<NoxBackupPhotoInfo>& photos)
{
    if (!answer.value(QStringLiteral("code")).isDouble() || answer.value(QStringLiteral("code")).toInt(-1) != 0)
        return;
    QSet<QString> photoIds;
    auto addPhoto = [&](const QJsonObject& file) {
        NoxBackupPhotoInfo photo;
        photo.id = file.value(QStringLiteral("fileId")).toString();
        photo.name = file.value(QStringLiteral("name")).toString();
        // A missing or non-numeric time gives -1.
        photo.lastTime = static_cast<qint64>(file.value(QStringLiteral("lastTime")).toDouble(-1));
        if (photo.id.isEmpty() || photo.name.isEmpty() || photoIds.contains(photo.id))
            return;
        photoIds.insert(photo.id);
        photos.append(photo);
    };
    const QJsonArray files = answer.value(QStringLiteral("files")).toArray();
    for (int i = files.size() - 1; i >= 0; --i)
        addPhoto(files.at(i).toObject());

    QSet<QString> albumIds;
    const QJsonArray collections = answer.value(QStringLiteral("collections")).toArray();
    for (int i = collections.size() - 1; i >= 0; --i) {
        const QJsonObject object = collections.at(i).toObject();
        NoxBackupAlbumInfo album;
        album.id = object.value(QStringLiteral("fileId")).toString();
        album.title = object.value(QStringLiteral("title")).toString();
        // An album without a type counts as type 1.
        album.type = object.value(QStringLiteral("type")).toInt(1);
        if (album.id.isEmpty() || album.title.isEmpty() || albumIds.contains(album.id))
            continue;
        albumIds.insert(album.id);
        const QJsonArray entries = object.value(QStringLiteral("files")).toArray();
        for (const QJsonValue& entry : entries) {
            // Plain photo ids, or photo objects that may not be listed at the top.
            QString photoId;
            if (entry.isString()) {
                photoId = entry.toString();
            } else if (entry.isObject()) {
                photoId = entry.toObject().value(QStringLiteral("fileId")).toString();
                addPhoto(entry.toObject());
            }
            // Each album lists a photo id once, in the order of its entries.
            if (!photoId.isEmpty() && !album.photoIds.contains(photoId))
                album.photoIds.append(photoId);
        }
        albums.append(album);
    }
}

// Finds a free name in the folder: "IMG.jpg" becomes "IMG_1.jpg", then "IMG_2.jpg", and so on;
// "a.b.jpg" becomes "a.b_1.jpg" since only the last suffix is split off, and "IMG" becomes
// "IMG_1". A name also counts as taken when its partial download file exists.
QString NoxBackupOperator::newPhotoPath(const QString& photoFolder, const QString& photoName)
{
    const QString folder = withSlash(photoFolder);
    const QString name = NoxBackupPaths::safeFileName(photoName);
    const QFileInfo info(name);
    const QString base = info.completeBaseName();
    const QString suffix = info.suffix();
    QString path = folder + name;
    auto taken = [](const QString& p) {
        return QFileInfo::exists(p) || QFileInfo::exists(p + QLatin1String(NoxClientHelper::kDownloadSuffix));
    };
    for (int n = 1; taken(path); ++n) {
        path = folder + base + QLatin1Char('_') + QString::number(n);
        if (!suffix.isEmpty())
            path += QLatin1Char('.') + suffix;
    }
    return path;
}

// Handles the photo list: unsupported and timeout codes raise their signals, any other non-zero
// code is dropped silently, and a backup already running for the device wins. Otherwise it
// prepares the folder and database, starts missing video thumbnails and then the download group.
void NoxBackupOperator::onPhotoList(NoxBackupTask* request, int code, const QJsonObject& answer)
{
    auto* req = static_cast<NoxBackupPhotoReqTask*>(request);
    const QString deviceId = req->deviceId();
    if (notSupported(code)) {
        emit backupTaskNotSupport(deviceId, kPhotoBackup);
        return;
    }
    if (code == kCodeTimeout) {
        emit taskExecuteTimeout(deviceId, kPhotoBackup);
        return;
    }
    if (code != 0)
        return;
    if (m_runningBackups.contains(key(deviceId)))
        return;

    QList<NoxBackupAlbumInfo> albums;
    QList<NoxBackupPhotoInfo> photos;
    parsePhotoList(answer, albums, photos);

    const QString photoFolder = NoxBackupPaths::photoFolder(req->baseFolder(), req->deviceName(), deviceId);
    const QString dbDir = NoxBackupPaths::databaseDir(deviceId, photoFolder);

    NoxBackupPhotoThumbnailGroupTask::Pairs videos;
    for (const NoxBackupPhotoInfo& photo : qAsConst(photos)) {
        // Only videos need a downloaded thumbnail; QFileInfo::size gives 0 for a missing file, so
        // missing and empty thumbnails are both fetched.
        if (NoxLocalFile::classOfSuffix(QFileInfo(photo.name).suffix()) != NoxAbstractFile::Video)
            continue;
        const QString path = thumbnailFolder() + thumbnailKey(deviceId, photo.id) + QStringLiteral(".png");
        if (QFileInfo(path).size() <= 0)
            videos.append(qMakePair(photo.id, path));
    }
    NoxPhotoDatabase::createOrOpen(dbDir, albums);
    // Also for a phone without photos: its history record points at this folder, and a
    // record whose folder is missing is dropped when the user opens it.
    NoxUtils::makePath(photoFolder);
    // The thumbnail group runs alongside the backup and ends by itself in startNextThumbnail.
    if (!videos.isEmpty()) {
        auto* thumbnails = new NoxBackupPhotoThumbnailGroupTask(nextTaskId(), req->toUid(), req->toDeviceType(),
                                                                deviceId, req->deviceName(), req->url(), videos, this);
        addTask(thumbnails);
        thumbnails->execute();
        startNextThumbnail(thumbnails);
    }
    // checkPhotos gets the list by reference; its return counts as already backed up: it becomes
    // the total when the list comes back empty, and is added to the list's size otherwise.
    const int done = NoxPhotoDatabase::checkPhotos(dbDir, photos);
    // The database calls above let queued events in; another start may have won meanwhile.
    if (m_runningBackups.contains(key(deviceId)))
        return;

    // Nothing left to download: the backup finishes at once, with a history record and without a
    // group task.
    if (photos.isEmpty()) {
        NoxBackupHistRec rec;
        rec.userId = req->toUid();
        rec.deviceId = deviceId;
        rec.deviceType = req->toDeviceType();
        rec.deviceName = req->deviceName();
        rec.kind = kPhotoBackup;
        rec.lastTime = NoxUtils::currentMSecs();
        rec.photoFolder = photoFolder;
        rec.total = done;
        rec.notBackedUp = 0;
        insertHistory(rec);
        saveHistory();
        emit backupTaskFinished(deviceId, kPhotoBackup, done, 0);
        return;
    }
    // The total covers the photos done before, e.g. 10 to fetch and 90 done gives 100.
    auto* group =
        new NoxBackupPhotoGroupTask(nextTaskId(), req->toUid(), req->toDeviceType(), deviceId, req->deviceName(),
                                    req->url(), photos.size() + done, photoFolder, photos, this);
    addTask(group);
    // Registered before the first download so any later start for this device is refused.
    m_runningBackups.insert(key(deviceId), qMakePair(group->taskId(), kPhotoBackup));
    group->execute();
    // When no photo can start (all done, skipped or the budget spent), the backup ends right away.
    if (!startNextDownload(group))
        endBackup(group);
}

// Takes photos off the pending list until one download starts (returns true) or the group is
// stopped, its budget spent or the list empty (returns false). A route failure counts as a failure
// and uses up budget. Partial files resume at their recorded path, missing files are fetched to it
// again, backed-up photos are skipped and new photos get a free name.
bool NoxBackupOperator::startNextDownload(NoxBackupPhotoGroupTask* group)
{
    const QString dbDir = NoxBackupPaths::databaseDir(group->deviceId(), group->photoFolder);
    while (!group->stopRequested && group->budget > 0 && !group->pending.isEmpty()) {
        // Sent before the photo is taken off the list, so the waiting count includes the photo
        // about to start.
        emit updateBackupTaskState(group->deviceId(), kPhotoBackup, group->total, group->pending.size(), group->failed);
        NoxBackupPhotoInfo photo = group->pending.takeFirst();
        bool lan = false;
        QString url;
        if (!route(group->toUid(), group->deviceId(), &lan, &url)) {
            ++group->failed;
            --group->budget;
            continue;
        }
        QString target;
        switch (photo.fileState) {
        case NoxBackupPhotoInfo::StatePartial:
            target = photo.path;
            break;
        case NoxBackupPhotoInfo::StateMissing:
            // A file that has reappeared is marked backed up without downloading it.
            if (QFileInfo::exists(photo.path)) {
                photo.fileState = NoxBackupPhotoInfo::StateBackedUp;
                NoxPhotoDatabase::savePhoto(dbDir, photo);
            } else {
                target = photo.path;
            }
            break;
        case NoxBackupPhotoInfo::StateBackedUp:
            break;
        default:
            target = newPhotoPath(group->photoFolder, photo.name);
            break;
        }
        // A recorded path that left the photo folder (damaged or foreign data) gets a new name.
        if (!target.isEmpty() && !NoxBackupPaths::isInside(target, group->photoFolder)) {
            target = newPhotoPath(group->photoFolder, photo.name);
            // The new file must not start from the checksum recorded for the old path.
            photo.checksum.clear();
            photo.csVersion = -1;
        }
        // Backed-up photos and reappeared files need no download; the loop moves on to the next.
        if (target.isEmpty())
            continue;
        // The folder is made before each download so the target directory exists even if it was
        // removed during the backup.
        NoxUtils::makePath(group->photoFolder);
        auto* task = new NoxBackupPhotoDownloadTask(
            nextTaskId(), group->toUid(), group->toDeviceType(), group->deviceId(), group->deviceName(), url,
            group->taskId(), photo.id, photo.name, target, photo.lastTime, photo.checksum, photo.csVersion, lan, this);
        addTask(task);
        task->execute();
        // One download per group at a time; onDownloadResult starts the next.
        return true;
    }
    return false;
}

// Saves each checksum report as a partial photo at the download's target path, so a paused or
// broken backup resumes that file later (the partial case in startNextDownload). Reports for
// downloads no longer listed, or whose group is gone, are ignored.
void NoxBackupOperator::onUpdateBackupInfo(int id, qlonglong offset, int csVersion, QString checksum)
{
    Q_UNUSED(offset)
    auto* task = qobject_cast<NoxBackupPhotoDownloadTask*>(findTask(id));
    if (!task)
        return;
    auto* group = qobject_cast<NoxBackupPhotoGroupTask*>(findTask(task->groupId));
    if (!group)
        return;
    task->checksum = checksum;
    task->csVersion = csVersion;
    NoxBackupPhotoInfo photo;
    photo.id = task->photoId;
    photo.name = task->photoName;
    photo.path = task->targetPath;
    photo.lastTime = task->photoTime;
    photo.checksum = checksum;
    photo.csVersion = csVersion;
    photo.fileState = NoxBackupPhotoInfo::StatePartial;
    NoxPhotoDatabase::savePhoto(NoxBackupPaths::databaseDir(group->deviceId(), group->photoFolder), photo);
}

// The download has already been taken out of the list by onTaskExecuteResult. Results of a group
// that is gone or stopped are ignored.
void NoxBackupOperator::onDownloadResult(NoxBackupTask* finished, int code)
{
    auto* task = static_cast<NoxBackupPhotoDownloadTask*>(finished);
    auto* group = qobject_cast<NoxBackupPhotoGroupTask*>(findTask(task->groupId));
    if (!group || group->stopRequested)
        return;
    if (code == 0) {
        // The file gets the phone's time only when that time is known (positive).
        if (task->photoTime > 0)
            NoxUtils::setFileTime(QDateTime::fromMSecsSinceEpoch(task->photoTime), task->targetPath);
        NoxBackupPhotoInfo photo;
        photo.id = task->photoId;
        photo.name = task->photoName;
        photo.path = task->targetPath;
        photo.lastTime = task->photoTime;
        photo.checksum = task->checksum;
        photo.csVersion = task->csVersion;
        photo.fileState = NoxBackupPhotoInfo::StateBackedUp;
        NoxPhotoDatabase::savePhoto(NoxBackupPaths::databaseDir(group->deviceId(), group->photoFolder), photo);
        // A success refills the budget, so only kFailureBudget failures in a row end the group.
        group->budget = NoxBackupPhotoGroupTask::kFailureBudget;
    } else {
        ++group->failed;
        --group->budget;
    }
    // The save above lets queued events in: the group may have been paused meanwhile.
    if (!findTask(group->taskId()) || group->stopRequested)
        return;
    if (!startNextDownload(group))
        endBackup(group);
}

// Removes the group and its running entry, then records the run. Photos not backed up are the
// failures plus those never tried: total 100, 3 failed and 5 still pending gives 8.
void NoxBackupOperator::endBackup(NoxBackupPhotoGroupTask* group)
{
    takeTask(group->taskId());
    m_runningBackups.remove(key(group->deviceId()));
    NoxBackupHistRec rec;
    rec.userId = group->toUid();
    rec.deviceId = group->deviceId();
    rec.deviceType = group->toDeviceType();
    rec.deviceName = group->deviceName();
    rec.kind = kPhotoBackup;
    rec.lastTime = NoxUtils::currentMSecs();
    rec.photoFolder = group->photoFolder;
    rec.total = group->total;
    rec.notBackedUp = group->failed + group->pending.size();
    insertHistory(rec);
    saveHistory();
    emit backupTaskFinished(group->deviceId(), kPhotoBackup, rec.total, rec.notBackedUp);
    // deleteLater defers deletion to the event loop, so the caller's pointer stays valid until it
    // returns.
    group->deleteLater();
}

// Stops a backup without a history record. Its running download is removed from the list, so
// onTaskExecuteResult drops that download's result.
void NoxBackupOperator::pauseBackup(int groupId)
{
    auto* group = qobject_cast<NoxBackupPhotoGroupTask*>(findTask(groupId));
    if (!group)
        return;
    takeTask(groupId);
    group->stopRequested = true;
    m_runningBackups.remove(key(group->deviceId()));
    NoxBackupPhotoDownloadTask* current = nullptr;
    {
        QMutexLocker locker(&m_tasksMutex);
        for (int i = 0; i < m_tasks.size(); ++i) {
            auto* task = qobject_cast<NoxBackupPhotoDownloadTask*>(m_tasks.at(i));
            if (task && task->groupId == groupId) {
                current = task;
                m_tasks.removeAt(i);
                break;
            }
        }
    }
    if (current) {
        // Abort, not cancel: a cancelled download deletes its partial file, and the next
        // backup resumes from it.
        m_client->abortRequest(current->taskId());
        current->deleteLater();
    }
    // The waiting count is the photos never started; the aborted photo stays partial in the
    // database.
    emit backupTaskPause(group->deviceId(), kPhotoBackup, group->total, group->pending.size());
    group->deleteLater();
}

// Pauses every photo backup registered under the device's key.
void NoxBackupOperator::pauseBackupOfDevice(QString deviceId)
{
    const QList<QPair<int, int>> running = m_runningBackups.values(key(deviceId));
    for (const QPair<int, int>& entry : running) {
        if (entry.second == kPhotoBackup)
            pauseBackup(entry.first);
    }
}

// Returns the running group's id with its total and waiting count; -1 and zeros when the device
// has no photo backup running.
int NoxBackupOperator::backupProgress(const QString& deviceId, int* total, int* wait)
{
    const QList<QPair<int, int>> running = m_runningBackups.values(key(deviceId));
    for (const QPair<int, int>& entry : running) {
        if (entry.second != kPhotoBackup)
            continue;
        if (auto* group = qobject_cast<NoxBackupPhotoGroupTask*>(findTask(entry.first))) {
            if (total)
                *total = group->total;
            if (wait)
                *wait = group->pending.size();
            return group->taskId();
        }
    }
    if (total)
        *total = 0;
    if (wait)
        *wait = 0;
    return -1;
}

// ---- History ------------------------------------------------------------------------

void NoxBackupOperator::insertHistory(const NoxBackupHistRec& record)
{
    {
        QMutexLocker locker(&m_historyMutex);
        for (int i = m_history.size() - 1; i >= 0; --i) {
            if (m_history.at(i).kind == record.kind && key(m_history.at(i).deviceId) == key(record.deviceId)) {
                m_history.removeAt(i);
                break;
            }
        }
        m_history.append(record);
    }
    // Emitted after the lock is released.
    emit backupRecordInserted(record.deviceId, record.deviceType, record.deviceName, record.photoFolder,
                              record.lastTime);
}

void NoxBackupOperator::saveHistory()
{
    QMutexLocker locker(&m_historyMutex);
    // Writes the whole list under the lock; the write result is not checked.
    NoxBackupHistRec::writeFile(historyPath(), m_history);
}

// Newest photo-backup record of the device; a default LastBackup when there is none.
NoxBackupOperator::LastBackup NoxBackupOperator::lastBackup(const QString& deviceId)
{
    QMutexLocker locker(&m_historyMutex);
    LastBackup last;
    for (int i = m_history.size() - 1; i >= 0; --i) {
        const NoxBackupHistRec& rec = m_history.at(i);
        if (rec.kind == kPhotoBackup && key(rec.deviceId) == key(deviceId)) {
            last.lastTime = rec.lastTime;
            last.photoFolder = rec.photoFolder;
            last.total = rec.total;
            last.notBackedUp = rec.notBackedUp;
            break;
        }
    }
    return last;
}

void NoxBackupOperator::history(int userId, QList<NoxBackupHistRec>& records)
{
    // Ids below 1 give nothing. Matching records are appended; the list passed in is not cleared.
    if (userId < 1)
        return;
    QMutexLocker locker(&m_historyMutex);
    for (const NoxBackupHistRec& rec : qAsConst(m_history)) {
        if (rec.userId == userId && rec.kind == kPhotoBackup)
            records.append(rec);
    }
}

bool NoxBackupOperator::hasHistory()
{
    QMutexLocker locker(&m_historyMutex);
    return !m_history.isEmpty();
}

// Looks up the newest photo-backup record of the device. When its folder exists the explore signal
// is sent and true returned; when it is gone the record is dropped, the file rewritten and the
// removal signalled, returning false.
bool NoxBackupOperator::exploreBackup(const QString& deviceId)
{
    QString folder;
    bool found = false;
    {
        QMutexLocker locker(&m_historyMutex);
        for (int i = m_history.size() - 1; i >= 0; --i) {
            const NoxBackupHistRec& rec = m_history.at(i);
            if (rec.kind == kPhotoBackup && key(rec.deviceId) == key(deviceId)) {
                found = true;
                folder = rec.photoFolder;
                if (!QFileInfo(folder).isDir())
                    m_history.removeAt(i);
                break;
            }
        }
    }
    if (!found)
        return false;
    if (QFileInfo(folder).isDir()) {
        emit backupRecordExplore(deviceId, kPhotoBackup);
        return true;
    }
    saveHistory();
    emit backupRecordRemoved(deviceId, kPhotoBackup);
    return false;
}

// ---- Albums, photos, export, deletion -------------------------------------------------

void NoxBackupOperator::readAlbums(const QString& deviceId, const QString& photoFolder,
                                   QList<NoxBackupAlbumInfo>& albums, bool withAll)
{
    // The database lives at the path derived from device id and photo folder, as for every
    // database call here.
    NoxPhotoDatabase::readAlbums(NoxBackupPaths::databaseDir(deviceId, photoFolder), albums, withAll);
}

void NoxBackupOperator::readPhotos(const QString& deviceId, const QString& photoFolder, const QString& albumId,
                                   QList<NoxBackupPhotoInfo>& photos)
{
    NoxPhotoDatabase::readPhotos(NoxBackupPaths::databaseDir(deviceId, photoFolder), albumId, photos);
}

// Copies each album's photos into a subfolder named after the album, falling back to its id when
// fewer names than ids are given. Returns -1 without starting anything when any album's list
// cannot be read; otherwise the output task's id.
int NoxBackupOperator::exportAlbums(const QString& deviceId, const QString& photoFolder, const QString& targetFolder,
                                    const QStringList& albumIds, const QStringList& albumNames)
{
    const QString dbDir = NoxBackupPaths::databaseDir(deviceId, photoFolder);
    const QString folder = withSlash(targetFolder);
    NoxBackupPhotoOutputTask::Pairs pairs;
    for (int i = 0; i < albumIds.size(); ++i) {
        QList<QPair<QString, QString>> names;
        if (NoxPhotoDatabase::exportList(dbDir, QStringList{albumIds.at(i)}, names) != 0)
            return -1;
        // Album titles and photo names come from the phone: one plain name each, so that no
        // copy lands outside the chosen folder.
        const QString album = NoxBackupPaths::safeFileName(albumNames.value(i, albumIds.at(i)));
        // Each pair is (source path, target path); the target joins the target folder, the album
        // name and the photo name.
        for (const auto& entry : qAsConst(names))
            pairs.append(
                qMakePair(entry.first, folder + album + QLatin1Char('/') + NoxBackupPaths::safeFileName(entry.second)));
    }
    const int id = nextTaskId();
    auto* task = new NoxBackupPhotoOutputTask(id, pairs, this);
    addTask(task);
    task->execute();
    return id;
}

// Pairs names and source paths by position; extra entries in the longer list are ignored.
int NoxBackupOperator::exportPhotos(const QString& targetFolder, const QStringList& names,
                                    const QStringList& sourcePaths)
{
    const QString folder = withSlash(targetFolder);
    NoxBackupPhotoOutputTask::Pairs pairs;
    for (int i = 0; i < sourcePaths.size() && i < names.size(); ++i)
        pairs.append(qMakePair(sourcePaths.at(i), folder + NoxBackupPaths::safeFileName(names.at(i))));
    const int id = nextTaskId();
    auto* task = new NoxBackupPhotoOutputTask(id, pairs, this);
    addTask(task);
    task->execute();
    return id;
}

// Only an output task is cancelled; any other task with this id is left alone.
void NoxBackupOperator::cancelExport(int taskId)
{
    QMutexLocker locker(&m_tasksMutex);
    for (NoxBackupTask* task : qAsConst(m_tasks)) {
        if (task->taskId() == taskId) {
            if (auto* output = qobject_cast<NoxBackupPhotoOutputTask*>(task))
                output->cancel();
            return;
        }
    }
}

void NoxBackupOperator::deletePhotos(const QString& deviceId, const QString& photoFolder, const QStringList& photoIds,
                                     const QStringList& filePaths)
{
    NoxPhotoDatabase::deletePhotos(NoxBackupPaths::databaseDir(deviceId, photoFolder), photoFolder, filePaths,
                                   photoIds);
}

// ---- Thumbnails ----------------------------------------------------------------------

QString NoxBackupOperator::thumbnailOf(const QString& deviceId, const QString& photoId, const QString& localPath)
{
    const QString k = thumbnailKey(deviceId, photoId);
    auto it = m_thumbnails.constFind(k);
    if (it != m_thumbnails.constEnd())
        return it.value();
    m_thumbnails.insert(k, QString());
    m_loader->enqueue(k, localPath);
    return QString();
}

bool NoxBackupOperator::hasPhoneThumbnail(const QString& deviceId, const QString& photoId)
{
    const QString k = thumbnailKey(deviceId, photoId);
    // Any cache entry counts, including the empty placeholder from thumbnailOf.
    if (m_thumbnails.contains(k))
        return true;
    const QString path = thumbnailFolder() + k + QStringLiteral(".png");
    if (!QFileInfo::exists(path))
        return false;
    // Caches the phone thumbnail downloaded during a backup.
    m_thumbnails.insert(k, path);
    return true;
}

// The signal carries no key, so listeners refresh all thumbnails.
void NoxBackupOperator::onImgLoaded(QString key, QString path)
{
    m_thumbnails.insert(key, path);
    emit backupPhotoThumbnailGenerated();
}

// Starts the next thumbnail download and returns. Pairs with an empty id or path are skipped; a
// failed route gives up on all remaining thumbnails. When nothing is started the group is removed
// and deleted.
void NoxBackupOperator::startNextThumbnail(NoxBackupPhotoThumbnailGroupTask* group)
{
    while (!group->pending.isEmpty()) {
        const QPair<QString, QString> pair = group->pending.takeFirst();
        if (pair.first.isEmpty() || pair.second.isEmpty())
            continue;
        bool lan = false;
        QString url;
        if (!route(group->toUid(), group->deviceId(), &lan, &url))
            break;
        auto* task = new NoxBackupPhotoThumbnailDownloadTask(nextTaskId(), group->toUid(), group->toDeviceType(),
                                                             group->deviceId(), group->deviceName(), url, lan,
                                                             group->taskId(), pair.first, pair.second, this);
        group->currentDownloadId = task->taskId();
        addTask(task);
        task->execute();
        return;
    }
    takeTask(group->taskId());
    group->deleteLater();
}

// The result code is not looked at: the next thumbnail starts whatever happened.
void NoxBackupOperator::onThumbnailResult(NoxBackupTask* finished)
{
    auto* task = static_cast<NoxBackupPhotoThumbnailDownloadTask*>(finished);
    if (auto* group = qobject_cast<NoxBackupPhotoThumbnailGroupTask*>(findTask(task->groupId)))
        startNextThumbnail(group);
}

// ---- Album transfer ------------------------------------------------------------------

int NoxBackupOperator::startTransfer(const QString& sourceDeviceId, const QString& sourceFolder,
                                     const NoxBaseFacility& target)
{
    bool lan = false;
    QString url;
    if (!route(target.usrId(), target.deviceId(), &lan, &url))
        return -1;
    const QString dbDir = NoxBackupPaths::databaseDir(sourceDeviceId, sourceFolder);
    QList<NoxBackupAlbumInfo> albums;
    QList<NoxBackupPhotoInfo> photos;
    NoxPhotoDatabase::readAlbums(dbDir, albums, false);
    NoxPhotoDatabase::readPhotos(dbDir, NoxPhotoDatabase::kAllAlbumId, photos);

    // The last history record with the source id sets the type, whatever its kind.
    int fromDeviceType = 0;
    {
        QMutexLocker locker(&m_historyMutex);
        for (const NoxBackupHistRec& rec : qAsConst(m_history)) {
            if (key(rec.deviceId) == key(sourceDeviceId))
                fromDeviceType = rec.deviceType;
        }
    }
    QJsonObject request;
    // The request is sent empty unless the folder has both albums and photos; every album is
    // stamped with the current time.
    if (!albums.isEmpty() && !photos.isEmpty()) {
        const qint64 now = NoxUtils::currentMSecs();
        QJsonArray collections;
        for (const NoxBackupAlbumInfo& album : qAsConst(albums)) {
            collections.append(QJsonObject{{QStringLiteral("fileId"), album.id},
                                           {QStringLiteral("title"), album.title},
                                           {QStringLiteral("lastTime"), double(now)},
                                           {QStringLiteral("type"), album.type},
                                           {QStringLiteral("files"), QJsonArray::fromStringList(album.photoIds)}});
        }
        QJsonArray files;
        for (const NoxBackupPhotoInfo& photo : qAsConst(photos)) {
            files.append(QJsonObject{{QStringLiteral("fileId"), photo.id},
                                     {QStringLiteral("name"), photo.name},
                                     {QStringLiteral("size"), double(photo.size)},
                                     {QStringLiteral("lastTime"), double(photo.lastTime)}});
        }
        request.insert(QStringLiteral("collections"), collections);
        request.insert(QStringLiteral("files"), files);
    }
    const int id = nextTaskId();
    auto* task = new NoxBackupPhotoTransferReqTask(id, target.usrId(), target.deviceType(), target.deviceId(),
                                                   target.deviceName(), url, lan, fromDeviceType, sourceDeviceId,
                                                   sourceFolder, request, this);
    addTask(task);
    task->execute();
    return id;
}

// Turns the target's answer into an upload group. A stopped request is ignored, unsupported,
// timeout and other failing codes raise their own signals, and an answer without a 0 "code" or
// without needed files finishes at once with zeros.
void NoxBackupOperator::onTransferAnswer(NoxBackupTask* finished, int code, const QJsonObject& answer)
{
    auto* request = static_cast<NoxBackupPhotoTransferReqTask*>(finished);
    if (request->stopped)
        return;
    const int id = request->taskId();
    if (notSupported(code)) {
        emit transferTaskNotSupport(id);
        return;
    }
    if (code == kCodeTimeout) {
        emit transferTaskTimeout(id);
        return;
    }
    if (code != 0) {
        emit transferTaskRefuse(id);
        return;
    }
    NoxBackupPhotoTransferGroupTask::Photos needed;
    if (answer.value(QStringLiteral("code")).toInt(-1) == 0) {
        const QJsonArray need = answer.value(QStringLiteral("need")).toArray();
        // Walked from the end; entries without a file id are dropped.
        for (int i = need.size() - 1; i >= 0; --i) {
            const QJsonObject entry = need.at(i).toObject();
            const QString fileId = entry.value(QStringLiteral("fileId")).toString();
            if (!fileId.isEmpty())
                needed.append(qMakePair(fileId, entry.value(QStringLiteral("name")).toString()));
        }
    }
    if (needed.isEmpty()) {
        emit transferTaskFinished(id, 0, 0, 0, 0);
        return;
    }
    const int groupId = nextTaskId();
    auto* group = new NoxBackupPhotoTransferGroupTask(
        groupId, request->toUid(), request->toDeviceType(), request->deviceId(), request->deviceName(), request->url(),
        request->fromDeviceType, request->fromDeviceId, request->sourceFolder, needed, this);
    addTask(group);
    group->execute();
    // Tells listeners which group id now stands for the request id.
    emit transferTaskStart(id, groupId, needed.size());
    startNextUpload(group);
}

// Starts the next upload and returns, like startNextDownload. When nothing is started the group is
// removed and reported as failed (budget spent, with the last error code) or finished, and the end
// message is sent unless stopTransfer sent one already.
void NoxBackupOperator::startNextUpload(NoxBackupPhotoTransferGroupTask* group)
{
    const QString dbDir = NoxBackupPaths::databaseDir(group->sourceDeviceId, group->sourceFolder);
    while (!group->stopRequested && group->budget > 0 && !group->pending.isEmpty()) {
        emit transferTaskUpdate(group->taskId(), group->total, group->pending.size(), group->failed, group->skipped);
        const QPair<QString, QString> photo = group->pending.takeFirst();
        bool lan = false;
        QString url;
        if (!route(group->toUid(), group->deviceId(), &lan, &url)) {
            ++group->failed;
            --group->budget;
            continue;
        }
        NoxBackupPhotoInfo info;
        NoxPhotoDatabase::readResumeData(dbDir, photo.first, info);
        QString path = info.path;
        // A photo whose file is gone counts as skipped; its upload task is still created, with an
        // empty path.
        if (path.isEmpty() || !QFileInfo(path).isFile()) {
            path.clear();
            ++group->skipped;
        } else if (info.csVersion != kChecksumVersion || info.checksum.isEmpty()) {
            // The phone gave none when the photo came; the target needs one to continue.
            info.csVersion = kChecksumVersion;
            info.checksum = fileChecksum(path, kChecksumVersion, info.name);
        }
        auto* task = new NoxBackupPhotoTransferUploadTask(
            nextTaskId(), group->toUid(), group->toDeviceType(), group->deviceId(), group->deviceName(), url, lan,
            group->taskId(), group->fromDeviceType, group->sourceDeviceId, photo.first,
            info.name.isEmpty() ? photo.second : info.name, path, info.checksum, info.csVersion, this);
        group->currentUploadId = task->taskId();
        addTask(task);
        task->execute();
        return;
    }
    group->currentUploadId = -1;
    takeTask(group->taskId());
    if (group->budget <= 0)
        emit transferTaskFailed(group->taskId(), group->lastCode);
    else
        emit transferTaskFinished(group->taskId(), group->total, group->pending.size(), group->failed, group->skipped);
    if (!group->endSent)
        sendTransferEnd(group->toUid(), group->toDeviceType(), group->deviceId(), group->sourceDeviceId,
                        group->fromDeviceType, kTransferEnded);
    group->deleteLater();
}

// A success refills the budget; a failure uses it up and keeps its code for the failure signal.
// There is no stop check here: after stopTransfer, startNextUpload sees stopRequested and ends the
// group.
void NoxBackupOperator::onUploadResult(NoxBackupTask* finished, int code)
{
    auto* task = static_cast<NoxBackupPhotoTransferUploadTask*>(finished);
    auto* group = qobject_cast<NoxBackupPhotoTransferGroupTask*>(findTask(task->groupId));
    if (!group)
        return;
    if (code == 0) {
        group->budget = NoxBackupPhotoTransferGroupTask::kFailureBudget;
    } else {
        ++group->failed;
        --group->budget;
        group->lastCode = code;
    }
    startNextUpload(group);
}

// Does nothing when the device cannot be reached. A local route sends the end message to the url,
// a remote one addresses user and device; the reply is ignored.
void NoxBackupOperator::sendTransferEnd(int toUid, int toDeviceType, const QString& deviceId,
                                        const QString& fromDeviceId, int fromDeviceType, int type)
{
    bool lan = false;
    QString url;
    if (!route(toUid, deviceId, &lan, &url))
        return;
    auto ignore = [](int, int) {};
    if (lan)
        m_client->transferEndV2(nextTaskId(), url, fromDeviceId, fromDeviceType, type, ignore);
    else
        m_client->transferEndV3(nextTaskId(), toUid, deviceId, toDeviceType, fromDeviceId, fromDeviceType, type,
                                ignore);
}

// For a group, the end message is sent now and endSent set so startNextUpload does not send a
// second one; the group itself ends when the aborted upload's result arrives. A stopped request is
// aborted, and onTransferAnswer then ignores it.
void NoxBackupOperator::stopTransfer(int taskId)
{
    NoxBackupTask* task = findTask(taskId);
    if (auto* group = qobject_cast<NoxBackupPhotoTransferGroupTask*>(task)) {
        group->stopRequested = true;
        group->endSent = true;
        sendTransferEnd(group->toUid(), group->toDeviceType(), group->deviceId(), group->sourceDeviceId,
                        group->fromDeviceType, kTransferStopped);
        if (group->currentUploadId >= 0)
            m_client->abortRequest(group->currentUploadId);
    } else if (auto* request = qobject_cast<NoxBackupPhotoTransferReqTask*>(task)) {
        request->stopped = true;
        sendTransferEnd(request->toUid(), request->toDeviceType(), request->deviceId(), request->fromDeviceId,
                        request->fromDeviceType, kTransferStopped);
        m_client->abortRequest(taskId);
    }
}

// ---- Results -------------------------------------------------------------------------

void NoxBackupOperator::onTaskExecuteResult(int taskId, int code, QVariant data)
{
    NoxBackupTask* task = takeTask(taskId);
    if (!task)
        return;
    const QJsonObject answer = data.toJsonObject();
    switch (task->kind()) {
    case NoxBackupTask::PhotoRequest:
        onPhotoList(task, code, answer);
        break;
    case NoxBackupTask::PhotoDownload:
        onDownloadResult(task, code);
        break;
    case NoxBackupTask::PhotoOutput: {
        // For an output task the data is the number of files not exported.
        const int notExported = data.toInt();
        if (notExported > 0)
            emit photoOutputIncomplete(taskId, notExported, static_cast<NoxBackupPhotoOutputTask*>(task)->pairCount());
        emit photoOutputFinished(taskId);
        break;
    }
    case NoxBackupTask::TransferRequest:
        onTransferAnswer(task, code, answer);
        break;
    case NoxBackupTask::TransferUpload:
        onUploadResult(task, code);
        break;
    case NoxBackupTask::ThumbnailDownload:
        onThumbnailResult(task);
        break;
    default:
        break;
    }
    task->deleteLater();
}
