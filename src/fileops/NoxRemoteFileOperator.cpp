/*
 * Runs all phone file operations as task objects kept in an id-indexed list. Answers return by
 * task id through onTaskFinished, which takes the task out, dispatches on its kind and frees
 * whatever payload no branch claimed. Downloads and uploads also have records in mutex-guarded
 * lists that a writer saves through snapshot. A timer, plus a queued check whenever a slot frees,
 * starts waiting transfers and small tasks up to fixed limits, holding back work whose phone
 * folder is still being made. Group downloads gather folder listings first, then ask about
 * clashing files, then queue one download per file.
 */
#include "NoxRemoteFileOperator.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QPointer>
#include <QTimer>

#include "NoxAlbumFolderTable.h"
#include "NoxBaseFacility.h"
#include "NoxClientHelper.h"
#include "NoxFileCopyInfo.h"
#include "NoxFileDownloadInfo.h"
#include "NoxFileUploadInfo.h"
#include "NoxLocalFile.h"
#include "NoxRemoteCategory.h"
#include "NoxRemoteConnectManager.h"
#include "NoxRemoteFile.h"
#include "NoxRemoteFileCopyCancelTaskV2.h"
#include "NoxRemoteFileCopyProgressTaskV2.h"
#include "NoxRemoteFileCopyTaskV2.h"
#include "NoxRemoteFileDeleteTaskV2.h"
#include "NoxRemoteFileDeleteTaskV3.h"
#include "NoxRemoteFileDownloadTaskV2.h"
#include "NoxRemoteFileDownloadTaskV3.h"
#include "NoxRemoteFileGetCategoryIndexTask.h"
#include "NoxRemoteFileGetCategoryIndexTaskV3.h"
#include "NoxRemoteFileGetFileListTaskV2.h"
#include "NoxRemoteFileGetFileListTaskV3.h"
#include "NoxRemoteFileGetSubListTaskV2.h"
#include "NoxRemoteFileGetSubListTaskV3.h"
#include "NoxRemoteFileGroupDownloadTaskV2.h"
#include "NoxRemoteFileGroupDownloadTaskV3.h"
#include "NoxRemoteFileMkdirTaskV2.h"
#include "NoxRemoteFileMkdirTaskV3.h"
#include "NoxRemoteFileMoveTaskV2.h"
#include "NoxRemoteFileMoveTaskV3.h"
#include "NoxRemoteFileRenameTaskV2.h"
#include "NoxRemoteFileRenameTaskV3.h"
#include "NoxRemoteFileThumbnailTaskV2.h"
#include "NoxRemoteFileThumbnailTaskV3.h"
#include "NoxRemoteFileTmpFileTaskV2.h"
#include "NoxRemoteFileTmpFileTaskV3.h"
#include "NoxRemoteFileUploadCheckSumTaskV2.h"
#include "NoxRemoteFileUploadCheckSumTaskV3.h"
#include "NoxRemoteFileUploadTaskV2.h"
#include "NoxRemoteFileUploadTaskV3.h"
#include "NoxTransferListWriter.h"
#include "NoxUtils.h"

namespace {

// Both group classes hold the same things; the operator reads them through one shape.
struct GroupView
{
    // Stays null when the task is neither group class.
    QMutex* mutex = nullptr;
    int category = 0;
    QString localPath;
    // The list is copied, but its file pointers still belong to the group, so a view must not be
    // used after the group is deleted.
    QList<NoxRemoteFileGroupDownloadTaskV2::Entry> entries;
};

// Reads either group class into one shape. Any other task gives the default view with a null mutex
// and no entries. V3 entries are converted field by field because they are a distinct type.
GroupView viewOf(NoxRemoteFileTask* task)
{
    GroupView view;
    if (auto* g = qobject_cast<NoxRemoteFileGroupDownloadTaskV2*>(task)) {
        view = {g->mutex(), g->category(), g->localPath(), g->entries()};
    } else if (auto* g3 = qobject_cast<NoxRemoteFileGroupDownloadTaskV3*>(task)) {
        view.mutex = g3->mutex();
        view.category = g3->category();
        view.localPath = g3->localPath();
        for (const auto& e : g3->entries())
            view.entries.append({e.localPath, e.file});
    }
    return view;
}

// Strikes taskId off a group's pending listings. Returns false when it wasn't pending or when the
// task is neither group class.
bool takeGroupPending(NoxRemoteFileTask* group, int taskId)
{
    if (auto* g = qobject_cast<NoxRemoteFileGroupDownloadTaskV2*>(group))
        return g->takePending(taskId);
    if (auto* g3 = qobject_cast<NoxRemoteFileGroupDownloadTaskV3*>(group))
        return g3->takePending(taskId);
    return false;
}

// False for anything that is not a group task, so callers treat a non-group as having nothing left
// to wait for.
bool groupHasPending(NoxRemoteFileTask* group)
{
    if (auto* g = qobject_cast<NoxRemoteFileGroupDownloadTaskV2*>(group))
        return g->hasPending();
    if (auto* g3 = qobject_cast<NoxRemoteFileGroupDownloadTaskV3*>(group))
        return g3->hasPending();
    return false;
}

// The group becomes the file's owner. For any other task, the file is deleted here so its
// ownership never dangles.
void addGroupEntry(NoxRemoteFileTask* group, const QString& localPath, NoxRemoteFile* file)
{
    if (auto* g = qobject_cast<NoxRemoteFileGroupDownloadTaskV2*>(group))
        g->addEntry(localPath, file);
    else if (auto* g3 = qobject_cast<NoxRemoteFileGroupDownloadTaskV3*>(group))
        g3->addEntry(localPath, file);
    else
        delete file;
}

// Deletes every item and then the list itself. Null is accepted, so callers can pass whatever the
// client gave.
void freePayload(QList<NoxAbstractFile*>* payload)
{
    if (!payload)
        return;
    qDeleteAll(*payload);
    delete payload;
}

// Same rule as freePayload, for copy lists.
void freeCopies(QList<NoxFileCopyInfo*>* copies)
{
    if (!copies)
        return;
    qDeleteAll(*copies);
    delete copies;
}

// "a" + "/" + "b" without doubling a slash at the seam.
QString joinPath(const QString& folder, const QString& name)
{
    // For example, "/a/" with "b" and "/a" with "b" both give "/a/b".
    if (folder.endsWith(QLatin1Char('/')))
        return folder + name;
    return folder + QLatin1Char('/') + name;
}

// Size on disk at the moment of the call, or 0 for a missing path.
qint64 fileSize(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : 0;
}

// Downloads and uploads share the transfer slots in onCheckTaskTimer.
bool isTransferKind(int kind)
{
    return kind == NoxRemoteFileTask::Download || kind == NoxRemoteFileTask::Upload;
}

// Thumbnails and new folders share the small-task slots. The timer never starts a task of any
// other kind.
bool isSmallKind(int kind)
{
    return kind == NoxRemoteFileTask::Thumbnail || kind == NoxRemoteFileTask::Mkdir;
}

// Fills the out-parameters from a sub-listing task of either version and returns true. For any
// other task it leaves them untouched and returns false.
bool isSubListTask(NoxRemoteFileTask* task, int* groupId, QString* remotePath, QString* localPath)
{
    if (auto* t = qobject_cast<NoxRemoteFileGetSubListTaskV2*>(task)) {
        *groupId = t->groupId();
        *remotePath = t->remotePath();
        *localPath = t->localPath();
        return true;
    }
    if (auto* t3 = qobject_cast<NoxRemoteFileGetSubListTaskV3*>(task)) {
        *groupId = t3->groupId();
        *remotePath = t3->remotePath();
        *localPath = t3->localPath();
        return true;
    }
    return false;
}

// A suffix from the phone that may end a file name of ours.
QString safeSuffix(const QString& suffix)
{
    // For example, "jpg" passes. "tar.gz" fails on the dot, "jpé" on a non-ASCII letter, and a
    // 17-character suffix on length. Each failure yields an empty suffix.
    static const int kMaxSuffix = 16;
    if (suffix.isEmpty() || suffix.size() > kMaxSuffix)
        return QString();
    for (const QChar c : suffix) {
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('_') && c != QLatin1Char('-'))
            return QString();
    }
    return suffix;
}

// A lone "/" is kept, while "/a//" becomes "/a".
QString withoutTrailingSlash(QString path)
{
    while (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path.chop(1);
    return path;
}

// A folder being made on a phone: device id (any case) and path.
QString folderKey(NoxRemoteFileTask* task)
{
    QString path;
    if (auto* t = qobject_cast<NoxRemoteFileMkdirTaskV2*>(task))
        path = t->path();
    else if (auto* t3 = qobject_cast<NoxRemoteFileMkdirTaskV3*>(task))
        path = t3->path();
    // For example, device "AbC" and path "/sdcard/New/" give "abc@/sdcard/New". waitsForFolder
    // builds the same form, so both must change together.
    return task->deviceId().toLower() + QLatin1Char('@') + withoutTrailingSlash(path);
}

// An upload, or a new folder, whose phone folder is still to be made.
bool waitsForFolder(NoxRemoteFileTask* upload, const QSet<QString>& pendingFolders)
{
    // With no folder pending there is nothing to wait for, which also skips the path work on most
    // ticks.
    if (pendingFolders.isEmpty())
        return false;
    QString folder;
    // An upload tests its target folder, while a new folder tests its parent, so a folder never
    // waits on its own key.
    if (auto* t = qobject_cast<NoxRemoteFileUploadTaskV2*>(upload))
        folder = t->remotePath();
    else if (auto* t3 = qobject_cast<NoxRemoteFileUploadTaskV3*>(upload))
        folder = t3->remotePath();
    else if (auto* m = qobject_cast<NoxRemoteFileMkdirTaskV2*>(upload))
        folder = QFileInfo(withoutTrailingSlash(m->path())).path();
    else if (auto* m3 = qobject_cast<NoxRemoteFileMkdirTaskV3*>(upload))
        folder = QFileInfo(withoutTrailingSlash(m3->path())).path();
    // Lower-cased like folderKey, so device ids differing only in case still match.
    const QString device = upload->deviceId().toLower() + QLatin1Char('@');
    // Walks up one level at a time and stops at "/" or empty. For an upload into "/sdcard/A/B"
    // with "abc@/sdcard/A" pending, it checks "/sdcard/A/B", then "/sdcard/A", and waits.
    for (folder = withoutTrailingSlash(folder); !folder.isEmpty() && folder != QLatin1String("/");
         folder = withoutTrailingSlash(QFileInfo(folder).path())) {
        if (pendingFolders.contains(device + folder))
            return true;
    }
    return false;
}

} // namespace

// Gives null instead of calling instance() when no operator exists, so callers can test for one
// without going through the singleton accessor.
NoxRemoteFileOperator* NoxRemoteFileOperator::existing()
{
    return NoxSingleton<NoxRemoteFileOperator>::exists() ? instance() : nullptr;
}

// The client helper is looked up once and kept. The timer is parented to the operator, so it goes
// with it.
NoxRemoteFileOperator::NoxRemoteFileOperator() : m_client(NoxClientHelper::instance()), m_timer(new QTimer(this))
{
    // Registered so these list pointers can travel through queued signal connections.
    qRegisterMetaType<QList<NoxFileCopyInfo*>*>("QList<NoxFileCopyInfo*>*");
    qRegisterMetaType<QList<NoxRemoteFile*>*>("QList<NoxRemoteFile*>*");
    qRegisterMetaType<QList<NoxRemoteCategory*>*>("QList<NoxRemoteCategory*>*");

    const QString path = NoxTransferListFile::defaultPath();
    // Nothing restarts by itself: the list comes back with what was under way when the
    // program stopped paused, waiting for the user.
    NoxTransferListFile::Lists lists = NoxTransferListFile::load(path, [this] { return nextTaskId(); });
    // The loader draws record ids from nextTaskId, so loaded records and later tasks share one id
    // sequence.
    m_downloads = lists.downloads;
    m_uploads = lists.uploads;
    m_finished = lists.finished;
    // The writer reads the lists through snapshot when it saves, so each change only needs a
    // stateChanged or progressed call.
    m_writer = new NoxTransferListWriter(
        path, [this] { return snapshot(); }, this);

    // The tick starts waiting tasks that no freed slot triggered, such as those queued while
    // nothing was running.
    m_timer->setInterval(kTickMs);
    connect(m_timer, &QTimer::timeout, this, &NoxRemoteFileOperator::onCheckTaskTimer);
    m_timer->start();
    // The connection manager hears of time-outs while it runs; created later than this
    // operator or not at all (tests), it is looked up at the moment.
    connect(this, &NoxRemoteFileOperator::taskExecuteTimeoutV2, this, [](int taskType, const QString& deviceId) {
        if (NoxSingleton<NoxRemoteConnectManager>::exists())
            NoxRemoteConnectManager::instance()->onRemoteOptorTimeout(taskType, deviceId);
    });
    // Resume data from the client (bytes held, checksum and its version) updates the records
    // through onConvertInfoUpdate.
    connect(m_client, qOverload<int, qlonglong, int, QString>(&NoxClientHelper::uploadConvertInfo), this,
            &NoxRemoteFileOperator::onConvertInfoUpdate);
}

// Order matters here. The timer stops first so nothing new starts, then the lists are saved, and
// only then are tasks and records freed.
NoxRemoteFileOperator::~NoxRemoteFileOperator()
{
    m_timer->stop();
    // Records under way are saved as paused and written at once, because no later save will come.
    NoxTransferListFile::markPaused(snapshot());
    m_writer->writeNow();
    QList<NoxRemoteFileTask*> tasks;
    {
        // Swapped out under the lock, so findTask sees an empty list from here on.
        QMutexLocker locker(&m_taskMutex);
        tasks.swap(m_tasks);
        m_taskIndex.clear();
    }
    for (NoxRemoteFileTask* task : qAsConst(tasks)) {
        // Partial files stay for the next start; the answers find no operator.
        if (task->state() == NoxRemoteFileTask::Running)
            m_client->abortRequest(task->taskId());
    }
    // The operator owns every task and every record in all three lists, so all are deleted here.
    qDeleteAll(tasks);
    qDeleteAll(m_downloads);
    qDeleteAll(m_uploads);
    qDeleteAll(m_finished);
}

// Route through the connection manager. With no manager the default Route is returned unchanged,
// and owner and device names are filled alongside the route.
NoxRemoteFileOperator::Route NoxRemoteFileOperator::connectManagerRoute(int uid, const QString& deviceId)
{
    Route r;
    if (!NoxSingleton<NoxRemoteConnectManager>::exists())
        return r;
    NoxRemoteConnectManager* manager = NoxRemoteConnectManager::instance();
    manager->deviceRoute(uid, deviceId, &r.found, &r.isLocal, &r.url);
    bool named = false;
    manager->deviceNames(uid, deviceId, &named, &r.ownerName, &r.deviceName);
    return r;
}

// Without a lookup function the default Route comes back, and restartDownload and restartUpload
// then mark records failed.
NoxRemoteFileOperator::Route NoxRemoteFileOperator::route(int uid, const QString& deviceId) const
{
    return m_routeLookup ? m_routeLookup(uid, deviceId) : Route();
}

void NoxRemoteFileOperator::currentRoute(int uid, const QString& deviceId, bool* relayed, QString* url) const
{
    // A time-out often means the phone moved: follow it when the connection manager knows
    // where it is now, else keep the way that was taken.
    const Route where = route(uid, deviceId);
    // When the device is not found, the caller's values are left as they were, so they must hold
    // the task's old route beforehand.
    if (!where.found)
        return;
    *relayed = !where.isLocal;
    *url = where.url;
}

// ---- Tasks -------------------------------------------------------------------------------

int NoxRemoteFileOperator::nextTaskId()
{
    // Ids wrap at kTaskIdRange. A wrapped id that is still in use is refused by addTask.
    return m_nextTaskId.fetch_add(1) % kTaskIdRange;
}

// Returns false for an id already present, and the caller then keeps ownership.
bool NoxRemoteFileOperator::addTask(NoxRemoteFileTask* task)
{
    QMutexLocker locker(&m_taskMutex);
    if (m_taskIndex.contains(task->taskId()))
        return false;
    // m_tasks keeps the order the timer walks, and m_taskIndex serves lookups by id. Both change
    // together under m_taskMutex.
    m_tasks.append(task);
    m_taskIndex.insert(task->taskId(), task);
    return true;
}

// On a duplicate id the task is deleted and -1 returned. Otherwise the task is listed, given a
// slot if asked, and executed at once.
int NoxRemoteFileOperator::startTask(NoxRemoteFileTask* task, Slot slot)
{
    if (!addTask(task)) {
        delete task;
        return -1;
    }
    const int id = task->taskId();
    // The slot is taken before execute, because an answer delivered during execute goes through
    // takeTask, which frees it.
    if (slot == Slot::Transfer)
        m_transferSlots.insert(id);
    else if (slot == Slot::Small)
        m_smallSlots.insert(id);
    // The id was read beforehand, because execute may answer and drop the task before it returns.
    task->execute();
    return id;
}

// Lists the task without executing it. Only onCheckTaskTimer starts queued tasks, and only
// transfer and small kinds.
int NoxRemoteFileOperator::queueTask(NoxRemoteFileTask* task)
{
    if (!addTask(task)) {
        delete task;
        return -1;
    }
    return task->taskId();
}

// Returns the task, now owned by the caller, or null when the id is unknown. Later answers with
// that id find nothing.
NoxRemoteFileTask* NoxRemoteFileOperator::takeTask(int taskId)
{
    QMutexLocker locker(&m_taskMutex);
    NoxRemoteFileTask* task = m_taskIndex.take(taskId);
    if (!task)
        return nullptr;
    m_tasks.removeOne(task);
    // A freed slot goes to the next waiting task at once, not at the next tick: a folder of
    // thousands of small files would otherwise move five files per tick.
    if (m_transferSlots.remove(taskId) || m_smallSlots.remove(taskId))
        scheduleCheck();
    return task;
}

// Accepts null, as takeTask may have returned.
void NoxRemoteFileOperator::dropTask(NoxRemoteFileTask* task)
{
    // Later: the task may be the one whose execute() is still on the stack.
    if (task)
        task->deleteLater();
}

// Returns a pointer without ownership. The next answer may take and drop the task.
NoxRemoteFileTask* NoxRemoteFileOperator::findTask(int taskId)
{
    QMutexLocker locker(&m_taskMutex);
    return m_taskIndex.value(taskId, nullptr);
}

int NoxRemoteFileOperator::taskCount()
{
    QMutexLocker locker(&m_taskMutex);
    return m_tasks.size();
}

int NoxRemoteFileOperator::runningTransfers() const
{
    // Slots hold task ids, so this counts transfers started and not yet answered.
    return m_transferSlots.size();
}

int NoxRemoteFileOperator::runningSmallTasks() const
{
    return m_smallSlots.size();
}

// Several slots freed in one pass lead to only one queued check. The flag clears when the check
// runs.
void NoxRemoteFileOperator::scheduleCheck()
{
    if (m_checkScheduled)
        return;
    m_checkScheduled = true;
    // Queued rather than called directly: takeTask calls this with m_taskMutex held, and
    // onCheckTaskTimer locks that mutex again.
    QMetaObject::invokeMethod(this, &NoxRemoteFileOperator::onCheckTaskTimer, Qt::QueuedConnection);
}

// Two passes. The first gathers folders being made and whether any transfer or small task waits.
// The second starts waiting tasks in list order while slots remain.
void NoxRemoteFileOperator::onCheckTaskTimer()
{
    // Cleared first, so a slot freed during this pass schedules another check.
    m_checkScheduled = false;
    QList<NoxRemoteFileTask*> tasks;
    {
        QMutexLocker locker(&m_taskMutex);
        // Works on a copy, because execute below may add or take tasks.
        tasks = m_tasks;
    }
    // Folders still to be made on a phone, by device: an upload or a new folder into one of
    // them (or below) waits until the folder is there, or the phone would refuse it.
    QSet<QString> pendingFolders;
    bool transfersWaiting = false;
    bool smallWaiting = false;
    // A running Mkdir counts too: its folder stays pending until the answer takes the task out.
    for (NoxRemoteFileTask* task : qAsConst(tasks)) {
        const int kind = task->taskType();
        if (kind == NoxRemoteFileTask::Mkdir)
            pendingFolders.insert(folderKey(task));
        if (task->state() == NoxRemoteFileTask::Waiting) {
            transfersWaiting = transfersWaiting || isTransferKind(kind);
            smallWaiting = smallWaiting || isSmallKind(kind);
        }
    }
    for (NoxRemoteFileTask* task : qAsConst(tasks)) {
        // A kind with nothing waiting counts as full. For example, with every transfer slot taken
        // and no small task waiting, the pass ends at its first task.
        const bool transfersFull = !transfersWaiting || m_transferSlots.size() >= kMaxRunningTransfers;
        const bool smallFull = !smallWaiting || m_smallSlots.size() >= kMaxRunningSmallTasks;
        if (transfersFull && smallFull)
            break;
        // An answer given while an earlier task started may have taken this one out.
        QPointer<NoxRemoteFileTask> alive(task);
        if (!alive || findTask(task->taskId()) != task || task->state() != NoxRemoteFileTask::Waiting)
            continue;
        const int kind = task->taskType();
        if (isTransferKind(kind)) {
            // The upload is skipped rather than blocking the pass, so later uploads into other
            // folders can still take the slot.
            if (kind == NoxRemoteFileTask::Upload && waitsForFolder(task, pendingFolders))
                continue;
            // Recorded before execute, so an answer during execute frees it again.
            if (m_transferSlots.size() < kMaxRunningTransfers) {
                m_transferSlots.insert(task->taskId());
                task->execute();
            }
        } else if (isSmallKind(kind)) {
            if (kind == NoxRemoteFileTask::Mkdir && waitsForFolder(task, pendingFolders))
                continue;
            if (m_smallSlots.size() < kMaxRunningSmallTasks) {
                m_smallSlots.insert(task->taskId());
                task->execute();
            }
        }
    }
}

// ---- Requests ----------------------------------------------------------------------------

int NoxRemoteFileOperator::getCategoryListV2(const QString& deviceId, const QString& url)
{
    // Every request here is executed at once rather than queued. Each returns the task id, or -1
    // when the id was in use, and the outcome arrives as signals from onTaskFinished.
    return startTask(new NoxRemoteFileGetCategoryIndexTask(nextTaskId(), deviceId, url));
}

int NoxRemoteFileOperator::getCategoryListV3(int toUid, int toDeviceType, const QString& deviceId)
{
    return startTask(new NoxRemoteFileGetCategoryIndexTaskV3(nextTaskId(), toUid, toDeviceType, deviceId));
}

int NoxRemoteFileOperator::getFileListV2(const QString& deviceId, const QString& url, int category, const QString& path)
{
    return startTask(new NoxRemoteFileGetFileListTaskV2(nextTaskId(), deviceId, url, category, path));
}

int NoxRemoteFileOperator::getFileListV3(int toUid, int toDeviceType, const QString& deviceId, int category,
                                         const QString& path)
{
    return startTask(new NoxRemoteFileGetFileListTaskV3(nextTaskId(), toUid, toDeviceType, deviceId, category, path));
}

// A folder asked for here starts at once. Only the folders made by uploadDirectory go through the
// queue and its folder ordering.
int NoxRemoteFileOperator::makeDirectoryV2(const QString& deviceId, const QString& url, int category,
                                           const QString& path)
{
    return startTask(new NoxRemoteFileMkdirTaskV2(nextTaskId(), deviceId, url, category, path));
}

int NoxRemoteFileOperator::makeDirectoryV3(int toUid, int toDeviceType, const QString& deviceId, int category,
                                           const QString& path)
{
    return startTask(new NoxRemoteFileMkdirTaskV3(nextTaskId(), toUid, toDeviceType, deviceId, category, path));
}

// On success the old path's cached thumbnail and temporary copy are forgotten.
int NoxRemoteFileOperator::renameFileV2(const QString& deviceId, const QString& url, int category, const QString& path,
                                        const QString& newName)
{
    return startTask(new NoxRemoteFileRenameTaskV2(nextTaskId(), deviceId, url, category, path, newName));
}

int NoxRemoteFileOperator::renameFileV3(int toUid, int toDeviceType, const QString& deviceId, int category,
                                        const QString& path, const QString& newName)
{
    return startTask(
        new NoxRemoteFileRenameTaskV3(nextTaskId(), toUid, toDeviceType, deviceId, category, path, newName));
}

// On success each deleted path's cache entries are forgotten.
int NoxRemoteFileOperator::deleteFilesV2(const QString& deviceId, const QString& url, int category,
                                         const QStringList& paths)
{
    return startTask(new NoxRemoteFileDeleteTaskV2(nextTaskId(), deviceId, url, category, paths));
}

int NoxRemoteFileOperator::deleteFilesV3(int toUid, int toDeviceType, const QString& deviceId, int category,
                                         const QStringList& paths)
{
    return startTask(new NoxRemoteFileDeleteTaskV3(nextTaskId(), toUid, toDeviceType, deviceId, category, paths));
}

int NoxRemoteFileOperator::moveFilesV2(const QString& deviceId, const QString& url, int srcCategory,
                                       const QStringList& srcPaths, int dstCategory, const QString& dstPath)
{
    return startTask(
        new NoxRemoteFileMoveTaskV2(nextTaskId(), deviceId, url, srcCategory, srcPaths, dstCategory, dstPath));
}

int NoxRemoteFileOperator::moveFilesV3(int toUid, int toDeviceType, const QString& deviceId, int srcCategory,
                                       const QStringList& srcPaths, int dstCategory, const QString& dstPath)
{
    return startTask(new NoxRemoteFileMoveTaskV3(nextTaskId(), toUid, toDeviceType, deviceId, srcCategory, srcPaths,
                                                 dstCategory, dstPath));
}

// Copy, copy progress and copy cancel exist only in the URL form. The answer's copy list is handed
// on with fileCopyStartV2.
int NoxRemoteFileOperator::copyFiles(const QString& url, int srcCategory, const QStringList& srcPaths, int dstCategory,
                                     const QString& dstPath)
{
    return startTask(new NoxRemoteFileCopyTaskV2(nextTaskId(), url, srcCategory, srcPaths, dstCategory, dstPath));
}

// copyTaskId names the copy on the phone and comes back in fileCopyProgressV2.
int NoxRemoteFileOperator::queryCopyProgress(const QString& url, int copyTaskId)
{
    return startTask(new NoxRemoteFileCopyProgressTaskV2(nextTaskId(), url, copyTaskId));
}

int NoxRemoteFileOperator::cancelCopy(const QString& url, int copyTaskId)
{
    return startTask(new NoxRemoteFileCopyCancelTaskV2(nextTaskId(), url, copyTaskId));
}

// ---- Group downloads ---------------------------------------------------------------------

bool NoxRemoteFileOperator::isSafeName(const QString& name)
{
    // For example, "a.txt" passes, while "..", "a/b", "C:x" and a name holding a tab all fail.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        // Separators of either system, a drive or stream colon, and control characters.
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() < 0x20)
            return false;
    }
    return true;
}

QString NoxRemoteFileOperator::localPathFor(const QString& remotePath, const QString& remoteFolder,
                                            const QString& localFolder)
{
    // For example, remote folder "/DCIM/", path "/DCIM/Cam/a.jpg" and local folder "D:/dl/DCIM"
    // give "D:/dl/DCIM/Cam/a.jpg". "/DCIMX/a.jpg" fails the prefix test, and "/DCIM/../a" fails on
    // "..".
    QString folder = remoteFolder;
    while (folder.endsWith(QLatin1Char('/')))
        folder.chop(1);
    if (!remotePath.startsWith(folder + QLatin1Char('/')))
        return QString();
    // Every component is checked, so an empty one, from "a//b" or a trailing slash, is refused as
    // well.
    const QStringList parts = remotePath.mid(folder.size() + 1).split(QLatin1Char('/'));
    for (const QString& part : parts) {
        if (!isSafeName(part))
            return QString();
    }
    const QString local = joinPath(localFolder, parts.join(QLatin1Char('/')));
    // Belt and braces: whatever the names were, the result lies below the chosen folder.
    const QString root = QDir::cleanPath(localFolder);
    if (!QDir::cleanPath(local).startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/')))
        return QString();
    return local;
}

// A partial file counts too, so a half-finished earlier download also raises the overwrite
// question.
bool NoxRemoteFileOperator::localTargetExists(const QString& localPath)
{
    return QFileInfo::exists(localPath) ||
           QFileInfo::exists(localPath + QLatin1String(NoxFileDownloadInfo::kPartialSuffix));
}

QString NoxRemoteFileOperator::remoteIdOf(const NoxRemoteFile* file, int category)
{
    // Photos of the album category are fetched by the phone's id.
    if (category == NoxClientHelper::kAlbumCategory && !file->id().isEmpty())
        return file->id();
    // Every other file, and an album item without an id, is fetched by path.
    return file->path();
}

int NoxRemoteFileOperator::downloadFiles(const NoxBaseFacility& device, const QList<NoxRemoteFile*>& files,
                                         int category, const QString& localFolder)
{
    // The device's mode at this moment decides V2 or V3 for the whole group and all of its
    // listings.
    const bool relayed = !device.isLocal();
    // The group takes its own task id, and each listing refers to the group by it.
    const int groupId = nextTaskId();
    QList<NoxRemoteFileGroupDownloadTaskV2::Entry> entries;
    QList<NoxRemoteFileTask*> listings;
    QList<int> pending;
    QStringList refused;
    for (const NoxRemoteFile* file : files) {
        const QString name = file->fileName();
        // Names from the phone become local names. An unsafe one is left out and reported only
        // after the group exists.
        if (!isSafeName(name)) {
            refused << file->path();
            continue;
        }
        const QString target = joinPath(localFolder, name);
        // Each chosen folder becomes a listing whose id joins pending. Its files join the group
        // when that listing answers.
        if (file->isFolder()) {
            const int id = nextTaskId();
            if (relayed)
                listings << new NoxRemoteFileGetSubListTaskV3(id, groupId, device.usrId(), device.deviceType(),
                                                              device.deviceId(), category, file->path(), target);
            else
                listings << new NoxRemoteFileGetSubListTaskV2(id, groupId, device.deviceId(), device.url(), category,
                                                              file->path(), target);
            pending << id;
        } else {
            // Copied, so the caller keeps its file and the group owns the copy.
            entries.append({target, new NoxRemoteFile(*file)});
        }
    }
    NoxRemoteFileTask* group = nullptr;
    if (relayed) {
        // Entries were built in the V2 shape and are converted field by field for the V3 group.
        QList<NoxRemoteFileGroupDownloadTaskV3::Entry> entries3;
        for (const auto& e : entries)
            entries3.append({e.localPath, e.file});
        group = new NoxRemoteFileGroupDownloadTaskV3(groupId, device.usrId(), device.deviceType(), device.deviceId(),
                                                     device.url(), category, entries3, localFolder, pending);
    } else {
        group = new NoxRemoteFileGroupDownloadTaskV2(groupId, device.usrId(), device.deviceType(), device.deviceId(),
                                                     device.url(), category, entries, localFolder, pending);
    }
    // Only marks the group running. It sends nothing.
    group->execute();
    // Added before any listing starts, so an answer delivered during startTask finds the group.
    addTask(group);
    for (const QString& path : qAsConst(refused))
        emit fileDownloadErrorV2(path);
    for (NoxRemoteFileTask* listing : qAsConst(listings))
        startTask(listing);
    // When nothing is pending (only files were chosen, or every listing already answered), the
    // group goes ahead now. The findTask test skips a group that such an answer already started
    // and dropped.
    if (findTask(groupId) == group && !groupHasPending(group))
        groupReady(group);
    return groupId;
}

void NoxRemoteFileOperator::groupReady(NoxRemoteFileTask* group)
{
    const GroupView view = viewOf(group);
    int existing = 0;
    {
        // The mutex is held while the targets are tested, the same mutex handleSubListResult holds
        // while adding entries.
        QMutexLocker locker(view.mutex);
        for (const auto& entry : view.entries) {
            if (localTargetExists(entry.localPath))
                ++existing;
        }
    }
    // With no clashes the group starts at once in overwrite mode, which skips nothing. Otherwise
    // it stays listed until answerGroupDownload brings the user's choice.
    if (existing == 0) {
        // Taken first so no other path finds the group while its downloads are queued. Dropped
        // afterwards, because deleting it frees the files startGroup copies from.
        takeTask(group->taskId());
        startGroup(group, kGroupModeOverwrite);
        dropTask(group);
        return;
    }
    emit fileGroupDownloadQuery(group->taskId(), existing, group->deviceId());
}

// Ignored for unknown ids, other kinds, or a group whose listings are still out. A second answer
// finds nothing, since the first takes the group.
void NoxRemoteFileOperator::answerGroupDownload(int groupId, int mode)
{
    NoxRemoteFileTask* group = findTask(groupId);
    if (!group || group->taskType() != NoxRemoteFileTask::GroupDownload || groupHasPending(group))
        return;
    takeTask(groupId);
    startGroup(group, mode);
    dropTask(group);
}

void NoxRemoteFileOperator::startGroup(NoxRemoteFileTask* group, int mode)
{
    const GroupView view = viewOf(group);
    // One route lookup serves the whole group, and names go into records only when the device is
    // found.
    const Route where = route(group->toUid(), group->deviceId());
    bool added = false;
    QMutexLocker locker(view.mutex);
    for (const auto& entry : view.entries) {
        // Any mode other than overwrite skips targets that exist or have a partial file.
        if (mode != kGroupModeOverwrite && localTargetExists(entry.localPath))
            continue;
        // Parent folders are made now, so the later download has somewhere to write.
        NoxUtils::makeParentPath(entry.localPath);
        // Each file gets a record with a fresh task id and its own copy of the remote file,
        // because the group and its files are deleted after this call.
        auto* record = new NoxFileDownloadInfo(nextTaskId(), group->toUid(), group->toDeviceType(), group->deviceId(),
                                               new NoxRemoteFile(*entry.file), entry.localPath, view.category);
        if (where.found) {
            record->setDeviceName(where.deviceName);
            record->setUnick(where.ownerName);
        }
        {
            QMutexLocker records(&m_downloadMutex);
            m_downloads.append(record);
        }
        added = true;
        emit fileDownloadStartV2(entry.localPath);
        countsChanged();
        // Queued with the group's stored route, not the fresh lookup. The timer starts it in a
        // transfer slot.
        queueTask(downloadTask(record, group->isRelayed(), group->url()));
    }
    // One save for the whole group rather than one per file.
    if (added)
        m_writer->stateChanged();
}

void NoxRemoteFileOperator::handleSubListResult(NoxRemoteFileTask* task, int code, QList<NoxAbstractFile*>* payload)
{
    int groupId = -1;
    QString remoteFolder;
    QString localFolder;
    isSubListTask(task, &groupId, &remoteFolder, &localFolder);
    NoxRemoteFileTask* group = findTask(groupId);
    // No group under that id, or the id now names another kind of task: the listing's items are
    // freed and nothing else happens.
    if (!group || group->taskType() != NoxRemoteFileTask::GroupDownload) {
        freePayload(payload);
        return;
    }
    QStringList refused;
    if (code == 0) {
        // The group's mutex guards its entry list while files are added. The temporary view serves
        // only to reach that mutex.
        QMutexLocker locker(viewOf(group).mutex);
        // The local root is made even when the listed folder turns out empty.
        NoxUtils::makePath(localFolder);
        if (payload) {
            for (NoxAbstractFile* item : qAsConst(*payload)) {
                // Items that are not remote files are freed. Every item is either deleted here or
                // handed to the group.
                auto* file = qobject_cast<NoxRemoteFile*>(item);
                if (!file) {
                    delete item;
                    continue;
                }
                const QString local = localPathFor(file->path(), remoteFolder, localFolder);
                if (local.isEmpty()) {
                    // The listed folder itself is no entry; anything else outside it is refused.
                    QString self = remoteFolder;
                    while (self.endsWith(QLatin1Char('/')))
                        self.chop(1);
                    // For example, listing "/DCIM/" may return "/DCIM" itself, which is dropped
                    // silently, while "/Other/x" is reported.
                    if (file->path() != self && file->path() != self + QLatin1Char('/'))
                        refused << file->path();
                    delete file;
                    continue;
                }
                if (file->isFolder()) {
                    // Folders with files appear through their files' paths.
                    if (file->size() == 0)
                        NoxUtils::makePath(local);
                    delete file;
                } else if (file->fileName().isEmpty()) {
                    delete file;
                } else {
                    // Ownership moves to the group.
                    addGroupEntry(group, local, file);
                }
            }
            // All items were deleted or handed on, so only the list itself is freed.
            delete payload;
        }
    } else {
        freePayload(payload);
        // A failed listing reports its local folder, since none of its files can be named.
        refused << localFolder;
    }
    for (const QString& path : qAsConst(refused))
        emit fileDownloadErrorV2(path);
    // When the last listing answers, groupReady runs. Earlier answers only shrink the pending
    // list.
    takeGroupPending(group, task->taskId());
    if (!groupHasPending(group))
        groupReady(group);
}

// ---- Uploads -----------------------------------------------------------------------------

void NoxRemoteFileOperator::uploadFile(const QString& localPath, int category, const QString& remoteFolder,
                                       const NoxBaseFacility& device)
{
    // Only existing regular files are taken. A folder or a missing path is dropped without any
    // signal.
    const QFileInfo info(localPath);
    if (!info.exists() || !info.isFile())
        return;
    auto* record = new NoxFileUploadInfo(nextTaskId(), device.usrId(), device.deviceType(), device.deviceId(),
                                         new NoxLocalFile(localPath), remoteFolder, category);
    // Names from the connection route win over the device object's when the route is known.
    const Route where = route(device.usrId(), device.deviceId());
    record->setDeviceName(where.found ? where.deviceName : device.deviceName());
    record->setUnick(where.found ? where.ownerName : device.ownerName());
    // The upload id is the upper-case MD5 hex of the file name, "@" and the current millisecond,
    // so uploads of one name made at different times get different ids.
    record->setUploadFid(
        NoxUtils::md5Hex(info.fileName() + QLatin1Char('@') + QString::number(QDateTime::currentMSecsSinceEpoch()))
            .toUpper());
    {
        QMutexLocker locker(&m_uploadMutex);
        m_uploads.append(record);
    }
    emit fileUploadStartV2(localPath, device.deviceId());
    countsChanged();
    // The first attempt starts at offset 0 with valid 0, as nothing is assumed to be on the phone
    // yet. The timer starts it once a transfer slot frees and no folder above it is pending.
    queueTask(uploadTask(record, !device.isLocal(), device.url(), 0, 0));
    m_writer->stateChanged();
}

void NoxRemoteFileOperator::uploadDirectory(const QString& localFolder, int category, const QString& remoteParent,
                                            const NoxBaseFacility& device)
{
    const QFileInfo info(localFolder);
    if (!info.exists() || !info.isDir())
        return;
    // Mirrors the local folder under remoteParent. For example, "C:/x/Pics" into "/sdcard" makes
    // "/sdcard/Pics".
    const QString remote = joinPath(remoteParent, info.fileName());
    // Queued: the timer starts it as a small task.
    if (device.isLocal())
        queueTask(new NoxRemoteFileMkdirTaskV2(nextTaskId(), device.deviceId(), device.url(), category, remote));
    else
        queueTask(new NoxRemoteFileMkdirTaskV3(nextTaskId(), device.usrId(), device.deviceType(), device.deviceId(),
                                               category, remote));
    // Symbolic links are left out, so a link back up the tree cannot recurse for ever. Hidden
    // entries are included.
    const QFileInfoList entries =
        QDir(localFolder)
            .entryInfoList(QDir::Files | QDir::AllDirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden,
                           QDir::Unsorted);
    // Each subfolder queues its own Mkdir, which waits for this one through waitsForFolder. Files
    // below wait the same way.
    for (const QFileInfo& entry : entries) {
        if (entry.isDir())
            uploadDirectory(entry.filePath(), category, remote, device);
        else
            uploadFile(entry.filePath(), category, remote, device);
    }
}

// The phone path an upload ends at, used to name it in signals.
QString NoxRemoteFileOperator::uploadTarget(const NoxFileUploadInfo* record)
{
    return joinPath(record->remotePath(), record->localFile()->fileName());
}

// Builds the task under the record's current id, resuming at its haveRead with its stored checksum
// data. relayed picks the V3 form, and url serves only V2.
NoxRemoteFileTask* NoxRemoteFileOperator::downloadTask(NoxFileDownloadInfo* record, bool relayed, const QString& url)
{
    // Album photos are fetched by the phone's id rather than by path.
    const QString remote = remoteIdOf(record->remoteFile(), record->category());
    if (relayed)
        return new NoxRemoteFileDownloadTaskV3(record->taskId(), record->uid(), record->deviceType(),
                                               record->deviceId(), record->category(), remote, record->localPath(),
                                               record->haveRead(), record->csVersion(), record->checksum());
    return new NoxRemoteFileDownloadTaskV2(record->taskId(), record->deviceId(), url, record->category(), remote,
                                           record->localPath(), record->haveRead(), record->csVersion(),
                                           record->checksum());
}

// valid is the checksum match flag and offset is where sending starts. A new upload passes 0 for
// both.
NoxRemoteFileTask* NoxRemoteFileOperator::uploadTask(NoxFileUploadInfo* record, bool relayed, const QString& url,
                                                     int valid, qint64 offset)
{
    const QString localPath = record->localFile()->path();
    if (relayed)
        return new NoxRemoteFileUploadTaskV3(record->taskId(), record->uid(), record->deviceType(), record->deviceId(),
                                             localPath, QFileInfo(localPath).fileName(), record->category(),
                                             record->remotePath(), valid, offset, record->uploadFid());
    return new NoxRemoteFileUploadTaskV2(record->taskId(), record->deviceId(), url, localPath, record->category(),
                                         record->remotePath(), valid, offset, record->uploadFid());
}

// Asks the phone how much of the upload it already holds. handleChecksumResult then queues the
// upload from that point.
NoxRemoteFileTask* NoxRemoteFileOperator::checksumTask(NoxFileUploadInfo* record, bool relayed, const QString& url)
{
    const QString localPath = record->localFile()->path();
    if (relayed)
        return new NoxRemoteFileUploadCheckSumTaskV3(record->taskId(), record->uid(), record->deviceType(),
                                                     record->deviceId(), localPath, QFileInfo(localPath).fileName(),
                                                     record->category(), record->remotePath(), record->uploadFid());
    return new NoxRemoteFileUploadCheckSumTaskV2(record->taskId(), record->deviceId(), url, localPath,
                                                 record->category(), record->remotePath(), record->uploadFid());
}

// ---- Caches ------------------------------------------------------------------------------

QString NoxRemoteFileOperator::cacheKey(const QString& remotePath, const QString& deviceId)
{
    // The device id is part of the key, so the same path on two phones is cached separately.
    return NoxUtils::md5Hex(remotePath + QLatin1Char('@') + deviceId);
}

QString NoxRemoteFileOperator::thumbnailFolder()
{
    return NoxUtils::dataDir() + QLatin1String("/thumbnail");
}

QString NoxRemoteFileOperator::tmpFolder()
{
    return NoxUtils::dataDir() + QLatin1String("/tmp");
}

QString NoxRemoteFileOperator::thumbnailPath(const NoxRemoteFile& file, int category, const NoxBaseFacility& device)
{
    const QString key = cacheKey(file.path(), device.deviceId());
    // A cached path is returned at once, and its state is set to 1 in case it was lost.
    if (m_thumbnailPaths.contains(key)) {
        m_thumbnailStates.insert(key, 1);
        return m_thumbnailPaths.value(key);
    }
    // State 0 means a request is out, so asking again returns empty without a second request. A
    // state of -1, or none, asks anew.
    if (m_thumbnailStates.value(key, -1) == 0)
        return QString();
    m_thumbnailStates.insert(key, 0);
    NoxUtils::makePath(thumbnailFolder());
    // The file is named after the key, so handleCacheResult can recover the key from the path.
    const QString local = thumbnailFolder() + QLatin1Char('/') + key + QLatin1String(".png");
    const QString remote = remoteIdOf(&file, category);
    // Queued, so thumbnails start in a small slot through the timer. The result arrives as
    // thumbnailDownloadFinishedV2, and this call returns empty meanwhile.
    if (device.isLocal())
        queueTask(
            new NoxRemoteFileThumbnailTaskV2(nextTaskId(), device.deviceId(), device.url(), category, remote, local));
    else
        queueTask(new NoxRemoteFileThumbnailTaskV3(nextTaskId(), device.usrId(), device.deviceType(), device.deviceId(),
                                                   category, remote, local));
    return QString();
}

QString NoxRemoteFileOperator::tmpFilePath(const NoxRemoteFile& file, int category, const NoxBaseFacility& device)
{
    const QString key = cacheKey(file.path(), device.deviceId());
    if (m_tmpFilePaths.contains(key)) {
        m_tmpFileStates.insert(key, 1);
        return m_tmpFilePaths.value(key);
    }
    if (m_tmpFileStates.value(key, -1) == 0)
        return QString();
    m_tmpFileStates.insert(key, 0);
    NoxUtils::makePath(tmpFolder());
    // The suffix comes from the phone: only a plain one may end a file name of ours.
    const QString suffix = safeSuffix(file.suffix());
    // For example, a "jpg" suffix gives the key plus ".jpg", while an unsafe suffix leaves just
    // the key.
    const QString local =
        tmpFolder() + QLatin1Char('/') + key + (suffix.isEmpty() ? QString() : QLatin1Char('.') + suffix);
    // A partial copy left from before may be of another version of the file: start afresh.
    QFile::remove(local + QLatin1String(NoxFileDownloadInfo::kPartialSuffix));
    const QString remote = remoteIdOf(&file, category);
    // Started at once, not queued: a TmpFile task is neither a transfer nor a small kind, so the
    // timer would never start it.
    if (device.isLocal())
        startTask(
            new NoxRemoteFileTmpFileTaskV2(nextTaskId(), device.deviceId(), device.url(), category, remote, local));
    else
        startTask(new NoxRemoteFileTmpFileTaskV3(nextTaskId(), device.usrId(), device.deviceType(), device.deviceId(),
                                                 category, remote, local));
    return QString();
}

// Only forgets the keys, leaving files already on disk in place. The next request fetches afresh.
void NoxRemoteFileOperator::dropCacheEntries(const QString& remotePath, const QString& deviceId)
{
    const QString key = cacheKey(remotePath, deviceId);
    m_thumbnailPaths.remove(key);
    m_thumbnailStates.remove(key);
    m_tmpFilePaths.remove(key);
    m_tmpFileStates.remove(key);
}

void NoxRemoteFileOperator::handleCacheResult(NoxRemoteFileTask* task, int code)
{
    QString localPath;
    QString remotePath;
    if (auto* t = qobject_cast<NoxRemoteFileThumbnailTaskV2*>(task)) {
        localPath = t->localPath();
    } else if (auto* t3 = qobject_cast<NoxRemoteFileThumbnailTaskV3*>(task)) {
        localPath = t3->localPath();
    } else if (auto* f = qobject_cast<NoxRemoteFileTmpFileTaskV2*>(task)) {
        localPath = f->localPath();
        remotePath = f->remotePath();
    } else if (auto* f3 = qobject_cast<NoxRemoteFileTmpFileTaskV3*>(task)) {
        localPath = f3->localPath();
        remotePath = f3->remotePath();
    }
    // The file is named by its key.
    const QString key = QFileInfo(localPath).fileName().section(QLatin1Char('.'), 0, 0);
    const bool thumbnail = task->taskType() == NoxRemoteFileTask::Thumbnail;
    QHash<QString, QString>& paths = thumbnail ? m_thumbnailPaths : m_tmpFilePaths;
    QHash<QString, int>& states = thumbnail ? m_thumbnailStates : m_tmpFileStates;
    if (code == 0) {
        paths.insert(key, localPath);
        states.insert(key, 1);
        if (thumbnail)
            emit thumbnailDownloadFinishedV2(localPath, task->deviceId());
        else
            emit tmpFileDownloadFinishedV2(localPath);
    } else {
        // Failed, timed out or refused alike: the next request asks again.
        states.insert(key, -1);
        // Only temporary-file failures are reported. A failed thumbnail just stays absent until
        // asked for again.
        if (!thumbnail)
            emit tmpFileDownloadErrorV2(remotePath);
    }
}

// ---- Results -----------------------------------------------------------------------------

void NoxRemoteFileOperator::onTaskFinishedV2(int taskId, int code, QList<NoxAbstractFile*>* payload,
                                             QList<NoxFileCopyInfo*>* copyInfos)
{
    // V2 answers may carry copy lists. V3 answers never do and pass null.
    onTaskFinished(taskId, code, payload, copyInfos);
}

void NoxRemoteFileOperator::onTaskFinishedV3(int taskId, int code, QList<NoxAbstractFile*>* payload)
{
    onTaskFinished(taskId, code, payload, nullptr);
}

void NoxRemoteFileOperator::onTaskFinished(int taskId, int code, QList<NoxAbstractFile*>* payload,
                                           QList<NoxFileCopyInfo*>* copyInfos)
{
    // Taking the task out makes each answer count once. A late or repeated answer, or one for a
    // stopped task, finds nothing and only frees what it carried.
    NoxRemoteFileTask* task = takeTask(taskId);
    if (!task) {
        freePayload(payload);
        freeCopies(copyInfos);
        return;
    }
    const int kind = task->taskType();
    const QString deviceId = task->deviceId();
    // Emitted for every answered task, before any signal specific to its kind.
    emit taskFinished(taskId, kind, code);

    if (kind == NoxRemoteFileTask::GetSubList) {
        // A listing that fails still leaves its group, or the group would wait for ever.
        handleSubListResult(task, code, payload);
        // Listings skip the generic time-out and refusal handling below, so only these signals are
        // sent for them.
        if (code == kCodeTimeout)
            emit taskExecuteTimeoutV2(kind, deviceId);
        else if (code == kCodeNoPermission)
            emit taskExecuteNoPermission(kind, deviceId);
        freeCopies(copyInfos);
        dropTask(task);
        return;
    }
    // Time-outs and refusals never reach the switch, and their payloads are discarded.
    if (code == kCodeTimeout || code == kCodeNoPermission) {
        freePayload(payload);
        freeCopies(copyInfos);
        if (code == kCodeTimeout)
            handleTimeout(task);
        else
            handleNoPermission(task);
        dropTask(task);
        return;
    }

    // Each case that keeps payload or copyInfos sets it to null. Whatever is left is freed after
    // the switch.
    switch (kind) {
    case NoxRemoteFileTask::Download:
        handleDownloadResult(task, code);
        break;
    case NoxRemoteFileTask::Upload:
        handleUploadResult(task, code);
        break;
    case NoxRemoteFileTask::UploadCheckSum:
        handleChecksumResult(task, code);
        break;
    case NoxRemoteFileTask::Rename: {
        QString path;
        if (auto* t = qobject_cast<NoxRemoteFileRenameTaskV2*>(task))
            path = t->path();
        else if (auto* t3 = qobject_cast<NoxRemoteFileRenameTaskV3*>(task))
            path = t3->path();
        // The old path's cache entries are dropped, and the renamed file is fetched again on
        // demand.
        if (code == 0) {
            dropCacheEntries(path, deviceId);
            emit renameFileFinishedV2(path, deviceId);
        } else {
            emit renameFileFailedV2(code, deviceId);
        }
        break;
    }
    case NoxRemoteFileTask::Mkdir: {
        QString path;
        if (auto* t = qobject_cast<NoxRemoteFileMkdirTaskV2*>(task))
            path = t->path();
        else if (auto* t3 = qobject_cast<NoxRemoteFileMkdirTaskV3*>(task))
            path = t3->path();
        if (code == 0)
            emit makeDiretoryFinishedV2(path, deviceId);
        else
            emit makeDirectoryFailedV2(code, deviceId);
        break;
    }
    case NoxRemoteFileTask::Delete: {
        if (code == 0) {
            QStringList paths;
            if (auto* t = qobject_cast<NoxRemoteFileDeleteTaskV2*>(task))
                paths = t->paths();
            else if (auto* t3 = qobject_cast<NoxRemoteFileDeleteTaskV3*>(task))
                paths = t3->paths();
            for (const QString& path : qAsConst(paths))
                dropCacheEntries(path, deviceId);
            // Receivers get an empty path, not the deleted paths.
            emit deleteFileFinishedV2(QString(), deviceId);
        }
        freePayload(payload);
        // Nulled so the common free after the switch doesn't free it twice.
        payload = nullptr;
        break;
    }
    case NoxRemoteFileTask::GetFileList:
        handleFileListResult(task, code, payload);
        // handleFileListResult takes ownership of the payload.
        payload = nullptr;
        break;
    case NoxRemoteFileTask::Move: {
        if (code == 0) {
            QStringList paths;
            QString dst;
            if (auto* t = qobject_cast<NoxRemoteFileMoveTaskV2*>(task)) {
                paths = t->srcPaths();
                dst = t->dstPath();
            } else if (auto* t3 = qobject_cast<NoxRemoteFileMoveTaskV3*>(task)) {
                paths = t3->srcPaths();
                dst = t3->dstPath();
            }
            for (const QString& path : qAsConst(paths))
                dropCacheEntries(path, deviceId);
            emit moveFileFinishedV2(QString(), dst, deviceId);
        }
        break;
    }
    case NoxRemoteFileTask::Copy:
        if (code == 0) {
            // The list passes to the receivers with the signal and is never null: an empty one is
            // made when the answer carried none.
            emit fileCopyStartV2(taskId, task->url(), copyInfos ? copyInfos : new QList<NoxFileCopyInfo*>());
            copyInfos = nullptr;
        } else {
            emit fileCopyErrorV2(taskId, task->url());
        }
        break;
    case NoxRemoteFileTask::CopyProgress:
        if (code == 0) {
            auto* t = qobject_cast<NoxRemoteFileCopyProgressTaskV2*>(task);
            // A task of this kind that isn't the progress class reports -1 as the copy id.
            emit fileCopyProgressV2(t ? t->copyTaskId() : -1, copyInfos ? copyInfos : new QList<NoxFileCopyInfo*>());
            copyInfos = nullptr;
        }
        break;
    case NoxRemoteFileTask::TmpFile:
    case NoxRemoteFileTask::Thumbnail:
        handleCacheResult(task, code);
        break;
    case NoxRemoteFileTask::GetCategoryIndex:
        if (code == 0) {
            auto* list = new QList<NoxRemoteCategory*>();
            if (payload) {
                for (NoxAbstractFile* item : qAsConst(*payload)) {
                    if (auto* category = qobject_cast<NoxRemoteCategory*>(item))
                        list->append(category);
                    else
                        delete item;
                }
                delete payload;
                payload = nullptr;
            }
            // The categories move into the list handed out with the signal, and any other item is
            // deleted.
            emit getCategoryListSuccess(deviceId, list);
        } else if (task->isRelayed()) {
            // A failed relayed category listing is reported as a time-out, so the connection
            // manager hears of it. A failed LAN listing emits nothing.
            emit taskExecuteTimeoutV2(kind, deviceId);
        }
        break;
    default:
        break;
    }
    // Whatever no case claimed is freed here, and the task is dropped last.
    freePayload(payload);
    freeCopies(copyInfos);
    dropTask(task);
}

void NoxRemoteFileOperator::handleFileListResult(NoxRemoteFileTask* task, int code, QList<NoxAbstractFile*>* payload)
{
    int category = 0;
    QString folder;
    if (auto* t = qobject_cast<NoxRemoteFileGetFileListTaskV2*>(task)) {
        category = t->category();
        folder = t->path();
    } else if (auto* t3 = qobject_cast<NoxRemoteFileGetFileListTaskV3*>(task)) {
        category = t3->category();
        folder = t3->path();
    }
    // A list is always emitted, empty on failure or when no payload came.
    auto* list = new QList<NoxRemoteFile*>();
    if (code == 0 && payload) {
        const NoxAlbumFolderTable& albums = NoxAlbumFolderTable::instance();
        for (NoxAbstractFile* item : qAsConst(*payload)) {
            auto* file = qobject_cast<NoxRemoteFile*>(item);
            // Items that are not remote files, or that have no name, are deleted.
            if (!file || file->fileName().isEmpty()) {
                delete item;
                continue;
            }
            // Album folders with a known display name show that name instead of their own, and
            // without a suffix.
            if (category == NoxClientHelper::kAlbumCategory && file->isFolder() &&
                albums.hasDisplayName(file->path())) {
                file->setName(albums.displayName(file->path()));
                file->setSuffix(QString());
            }
            list->append(file);
        }
        delete payload;
    } else {
        freePayload(payload);
    }
    emit getFileListSuccessV2(category, folder, task->deviceId(), list);
}

void NoxRemoteFileOperator::handleTimeout(NoxRemoteFileTask* task)
{
    const int kind = task->taskType();
    if (kind == NoxRemoteFileTask::Download) {
        NoxFileDownloadInfo* record = downloadRecord(task->taskId());
        if (!record)
            return;
        // The resume point comes from the partial file on disk, not from progress reports.
        record->setHaveRead(record->partialSize());
        // With a budget of 2, two time-outs in a row each retry, and the third fails the record.
        if (record->retryBudget() < 1) {
            record->setState(NoxFileConvertInfo::Failed);
            emit fileDownloadErrorV2(record->localPath());
            countsChanged();
            m_writer->stateChanged();
            return;
        }
        record->setRetryBudget(record->retryBudget() - 1);
        // Records are looked up by task id, so the retry's new id becomes the record's.
        record->setTaskId(nextTaskId());
        // At once when a slot is free (the one just given back, normally), else by the timer.
        bool relayed = task->isRelayed();
        QString url = task->url();
        currentRoute(record->uid(), record->deviceId(), &relayed, &url);
        NoxRemoteFileTask* retry = downloadTask(record, relayed, url);
        if (m_transferSlots.size() < kMaxRunningTransfers)
            startTask(retry, Slot::Transfer);
        else
            queueTask(retry);
        m_writer->progressed();
        return;
    }
    if (kind == NoxRemoteFileTask::Upload || kind == NoxRemoteFileTask::UploadCheckSum) {
        NoxFileUploadInfo* record = uploadRecord(task->taskId());
        if (!record)
            return;
        // Only a real upload takes its resume point from what was sent. A checksum time-out leaves
        // haveRead as it was.
        if (kind == NoxRemoteFileTask::Upload)
            record->setHaveRead(record->convertedSize());
        if (record->retryBudget() < 1) {
            record->setState(NoxFileConvertInfo::Failed);
            emit fileUploadErrorV2(uploadTarget(record), record->deviceId());
            countsChanged();
            m_writer->stateChanged();
            return;
        }
        record->setRetryBudget(record->retryBudget() - 1);
        record->setTaskId(nextTaskId());
        bool relayed = task->isRelayed();
        QString url = task->url();
        currentRoute(record->uid(), record->deviceId(), &relayed, &url);
        // Uploads retry through the checksum step, so the phone says how much it already holds.
        startTask(checksumTask(record, relayed, url));
        m_writer->progressed();
        return;
    }
    // Cached requests reset their state so the next request asks again. Transfers returned above,
    // so every other kind reaches the time-out signal.
    if (kind == NoxRemoteFileTask::Thumbnail || kind == NoxRemoteFileTask::TmpFile)
        handleCacheResult(task, kCodeTimeout);
    emit taskExecuteTimeoutV2(kind, task->deviceId());
}

void NoxRemoteFileOperator::handleNoPermission(NoxRemoteFileTask* task)
{
    const int kind = task->taskType();
    if (kind == NoxRemoteFileTask::Upload || kind == NoxRemoteFileTask::UploadCheckSum) {
        if (NoxFileUploadInfo* record = uploadRecord(task->taskId())) {
            record->setState(NoxFileConvertInfo::Failed);
            emit fileUploadErrorV2(uploadTarget(record), record->deviceId());
            countsChanged();
            m_writer->stateChanged();
        }
    } else if (kind == NoxRemoteFileTask::Download) {
        // Ended as failed like an upload: left waiting it would hold the badge for ever.
        if (NoxFileDownloadInfo* record = downloadRecord(task->taskId())) {
            record->setState(NoxFileConvertInfo::Failed);
            record->setHaveRead(record->partialSize());
            emit fileDownloadErrorV2(record->localPath());
            countsChanged();
            m_writer->stateChanged();
        }
    } else if (kind == NoxRemoteFileTask::Thumbnail || kind == NoxRemoteFileTask::TmpFile) {
        handleCacheResult(task, kCodeNoPermission);
    }
    // Sent for every kind, transfers included.
    emit taskExecuteNoPermission(kind, task->deviceId());
}

void NoxRemoteFileOperator::handleDownloadResult(NoxRemoteFileTask* task, int code)
{
    NoxFileDownloadInfo* record = downloadRecord(task->taskId());
    if (!record)
        return;
    // On success the record moves from downloads to the front of finished, newest first.
    if (code == 0) {
        {
            QMutexLocker locker(&m_downloadMutex);
            m_downloads.removeOne(record);
        }
        record->setState(NoxFileConvertInfo::Finished);
        record->setProgress(100);
        record->setFinishedTime(QDateTime::currentMSecsSinceEpoch());
        {
            QMutexLocker locker(&m_finishedMutex);
            m_finished.prepend(record);
        }
        // The phone's time, in ms since the epoch, becomes the local file's time when it is above
        // 0.
        if (record->remoteFile()->time() > 0)
            NoxUtils::setFileTime(QDateTime::fromMSecsSinceEpoch(record->remoteFile()->time()), record->localPath());
        emit fileDownloadSuccessV2(record->localPath());
        allDoneCheck(DownloadRecords);
    } else {
        record->setState(NoxFileConvertInfo::Failed);
        // Keeping the size of the partial file lets a retry resume from there.
        record->setHaveRead(record->partialSize());
        emit fileDownloadErrorV2(record->localPath());
    }
    countsChanged();
    m_writer->stateChanged();
}

void NoxRemoteFileOperator::handleUploadResult(NoxRemoteFileTask* task, int code)
{
    NoxFileUploadInfo* record = uploadRecord(task->taskId());
    if (!record)
        return;
    if (code == 0) {
        {
            QMutexLocker locker(&m_uploadMutex);
            m_uploads.removeOne(record);
        }
        record->setState(NoxFileConvertInfo::Finished);
        record->setProgress(100);
        // The total is set from the local file as it is at this moment.
        record->setTotalSize(fileSize(record->localFile()->path()));
        record->setFinishedTime(QDateTime::currentMSecsSinceEpoch());
        {
            QMutexLocker locker(&m_finishedMutex);
            m_finished.prepend(record);
        }
        emit fileUploadSuccessV2(uploadTarget(record), record->deviceId());
        allDoneCheck(UploadRecords);
    } else {
        record->setState(NoxFileConvertInfo::Failed);
        record->setHaveRead(record->convertedSize());
        emit fileUploadErrorV2(uploadTarget(record), record->deviceId());
    }
    countsChanged();
    m_writer->stateChanged();
}

void NoxRemoteFileOperator::handleChecksumResult(NoxRemoteFileTask* task, int code)
{
    NoxFileUploadInfo* record = uploadRecord(task->taskId());
    if (!record)
        return;
    bool matched = false;
    qint64 haveRead = 0;
    if (auto* t = qobject_cast<NoxRemoteFileUploadCheckSumTaskV2*>(task)) {
        matched = t->matched();
        haveRead = t->haveRead();
    } else if (auto* t3 = qobject_cast<NoxRemoteFileUploadCheckSumTaskV3*>(task)) {
        matched = t3->matched();
        haveRead = t3->haveRead();
    }
    // A failed check means starting over, with offset 0 and no match.
    if (code != 0) {
        matched = false;
        haveRead = 0;
    }
    // A phone that already holds the whole file (the last bytes arrived but their answer was
    // lost) gets an upload from the file's end, which the client ends as done at once.
    record->setTaskId(nextTaskId());
    record->setHaveRead(haveRead);
    // Queued as a new upload under the fresh id. matched becomes the valid flag, and haveRead
    // becomes the offset.
    queueTask(uploadTask(record, task->isRelayed(), task->url(), matched ? 1 : 0, haveRead));
}

void NoxRemoteFileOperator::allDoneCheck(int kind)
{
    int failed = 0;
    bool active = false;
    // A generic lambda so one scan serves both record types. It walks a copy of the list.
    const auto scan = [&](auto records) {
        for (auto* record : records) {
            if (record->state() == NoxFileConvertInfo::Failed)
                ++failed;
            else if (NoxTransferListFile::isUnderWay(record))
                active = true;
        }
    };
    // Finished records have already left these lists. For example, two failed records with nothing
    // under way emit a failed count of 2.
    if (kind == DownloadRecords) {
        scan(downloadList());
        if (!active)
            emit allDownloadsSuccessV2(failed);
    } else {
        scan(uploadList());
        if (!active)
            emit allUploadSuccessV2(failed);
    }
}

// ---- Progress ----------------------------------------------------------------------------

void NoxRemoteFileOperator::onTaskProgress(int taskId, qint64 done, qint64 total)
{
    // A stopped request may still report while it is torn down: a paused or cancelled
    // transfer has no task any more and must not look as if it ran again.
    if (!findTask(taskId))
        return;
    if (NoxFileDownloadInfo* record = downloadRecord(taskId)) {
        // Counts in the report start at this request's offset. For example, haveRead 40, done 10
        // and total 60 give converted 50, whole 100 and progress 50.
        const qint64 converted = record->haveRead() + done;
        const qint64 whole = record->haveRead() + total;
        const qint64 progress = whole <= 0 ? 1 : converted * 100 / whole;
        // Only the first report of a run switches the state and saves it as a state change. Later
        // reports are saved as progress.
        const bool started = record->state() != NoxFileConvertInfo::Transferring;
        record->setState(NoxFileConvertInfo::Transferring);
        record->setConvertedSize(converted);
        record->setTotalSize(whole);
        record->setProgress(int(qBound<qint64>(0, progress, 100)));
        emit downloadTaskProgressV2(taskId, record->progress());
        started ? m_writer->stateChanged() : m_writer->progressed();
        return;
    }
    if (NoxFileUploadInfo* record = uploadRecord(taskId)) {
        const qint64 converted = record->haveRead() + done;
        // Upload progress uses the record's total rather than the request's, and a record without
        // a total shows 1.
        const qint64 progress = record->totalSize() <= 0 ? 1 : converted * 100 / record->totalSize();
        const bool started = record->state() != NoxFileConvertInfo::Transferring;
        record->setState(NoxFileConvertInfo::Transferring);
        record->setConvertedSize(converted);
        record->setProgress(int(qBound<qint64>(0, progress, 100)));
        emit uploadTaskProgressV2(taskId, record->progress());
        started ? m_writer->stateChanged() : m_writer->progressed();
    }
}

void NoxRemoteFileOperator::onConvertInfoUpdate(int taskId, qlonglong haveRead, int csVersion, QString checksum)
{
    // A report without a checksum updates an upload record's resume point. One with a checksum
    // updates a download record's bytes, checksum and version.
    if (checksum.isEmpty()) {
        if (NoxFileUploadInfo* record = uploadRecord(taskId))
            record->setHaveRead(haveRead);
    } else if (NoxFileDownloadInfo* record = downloadRecord(taskId)) {
        record->setHaveRead(haveRead);
        record->setCsVersion(csVersion);
        record->setChecksum(checksum);
    }
    m_writer->progressed();
}

// ---- Transfer control --------------------------------------------------------------------


void NoxRemoteFileOperator::stopTransferTask(int taskId, bool dropPartialFile)
{
    // Taken out first, so that the stopped request's answer finds no task.
    NoxRemoteFileTask* task = takeTask(taskId);
    // Only a running task has a request to stop. A waiting task is just dropped.
    if (task && task->state() == NoxRemoteFileTask::Running) {
        // dropPartialFile picks the client's cancelDownload over abortRequest.
        if (dropPartialFile)
            m_client->cancelDownload(taskId);
        else
            m_client->abortRequest(taskId);
    }
    dropTask(task);
}

bool NoxRemoteFileOperator::pauseRecord(NoxFileConvertInfo* record)
{
    // Only records under way can pause. Any other record returns false, so callers emit nothing.
    if (!record || !NoxTransferListFile::isUnderWay(record))
        return false;
    // The state is set before the stop, so the record already reads as paused when its task goes.
    record->setState(NoxFileConvertInfo::Paused);
    stopTransferTask(record->taskId(), false);
    // The resume point is read after the request stopped, so it reflects what is actually held.
    record->setHaveRead(NoxTransferListFile::heldBytes(record));
    return true;
}

void NoxRemoteFileOperator::pauseDownload(int taskId)
{
    if (!pauseRecord(downloadRecord(taskId)))
        return;
    emit fileDownloadPause(taskId);
    countsChanged();
    m_writer->stateChanged();
}

void NoxRemoteFileOperator::pauseUpload(int taskId)
{
    if (!pauseRecord(uploadRecord(taskId)))
        return;
    emit fileUploadPause(taskId);
    countsChanged();
    m_writer->stateChanged();
}

void NoxRemoteFileOperator::cancelDownload(int taskId)
{
    NoxFileDownloadInfo* record = downloadRecord(taskId);
    if (!record)
        return;
    {
        // Out of the list first, so nothing looking records up by id finds it while it is torn
        // down.
        QMutexLocker locker(&m_downloadMutex);
        m_downloads.removeOne(record);
    }
    stopTransferTask(taskId, true);
    // The partial file is removed here too, whatever the client did.
    QFile::remove(record->partialPath());
    delete record;
    emit fileDownloadCancel(taskId);
    countsChanged();
    m_writer->stateChanged();
}

void NoxRemoteFileOperator::cancelUpload(int taskId)
{
    NoxFileUploadInfo* record = uploadRecord(taskId);
    if (!record)
        return;
    {
        QMutexLocker locker(&m_uploadMutex);
        m_uploads.removeOne(record);
    }
    // The local file stays. Only the task and the record go.
    stopTransferTask(taskId, false);
    delete record;
    emit fileUploadCancel(taskId);
    countsChanged();
    m_writer->stateChanged();
}

void NoxRemoteFileOperator::restartDownload(NoxFileDownloadInfo* record)
{
    const Route where = route(record->uid(), record->deviceId());
    // For an unknown device the record fails straight away and no task is made.
    if (!where.found) {
        record->setState(NoxFileConvertInfo::Failed);
        emit fileDownloadErrorV2(record->localPath());
        m_writer->stateChanged();
        return;
    }
    // Missing names are filled from the route, and existing ones are kept.
    if (record->deviceName().isEmpty())
        record->setDeviceName(where.deviceName);
    if (record->unick().isEmpty())
        record->setUnick(where.ownerName);
    record->setTaskId(nextTaskId());
    record->setState(NoxFileConvertInfo::Waiting);
    // The resume point is taken from the partial file as it is now.
    record->setHaveRead(record->partialSize());
    emit fileDownloadStartV2(record->localPath());
    countsChanged();
    // Queued, so the timer starts it in a transfer slot.
    queueTask(downloadTask(record, !where.isLocal, where.url));
    m_writer->stateChanged();
}

void NoxRemoteFileOperator::restartUpload(NoxFileUploadInfo* record)
{
    const Route where = route(record->uid(), record->deviceId());
    if (!where.found) {
        record->setState(NoxFileConvertInfo::Failed);
        emit fileUploadErrorV2(uploadTarget(record), record->deviceId());
        m_writer->stateChanged();
        return;
    }
    record->setTaskId(nextTaskId());
    record->setState(NoxFileConvertInfo::Waiting);
    emit fileUploadStartV2(record->localFile()->path(), record->deviceId());
    countsChanged();
    // The checksum step starts at once rather than waiting in the queue. The upload it leads to is
    // queued.
    startTask(checksumTask(record, !where.isLocal, where.url));
    m_writer->stateChanged();
}

void NoxRemoteFileOperator::retryDownload(int taskId)
{
    NoxFileDownloadInfo* record = downloadRecord(taskId);
    // A transfer under way already has its task.
    if (!record || NoxTransferListFile::isUnderWay(record))
        return;
    // A manual retry restores the full automatic retry budget before restarting.
    record->setRetryBudget(NoxFileConvertInfo::kRetryBudget);
    restartDownload(record);
}

void NoxRemoteFileOperator::retryUpload(int taskId)
{
    NoxFileUploadInfo* record = uploadRecord(taskId);
    if (!record || NoxTransferListFile::isUnderWay(record))
        return;
    record->setRetryBudget(NoxFileConvertInfo::kRetryBudget);
    restartUpload(record);
}

void NoxRemoteFileOperator::retryAllDownloads()
{
    // Iterates a copy of the list. Only failed records restart.
    for (NoxFileDownloadInfo* record : downloadList()) {
        if (record->state() == NoxFileConvertInfo::Failed)
            restartDownload(record);
    }
}

void NoxRemoteFileOperator::retryAllUploads()
{
    for (NoxFileUploadInfo* record : uploadList()) {
        if (record->state() == NoxFileConvertInfo::Failed)
            restartUpload(record);
    }
}

void NoxRemoteFileOperator::removeFinished(int taskId)
{
    NoxFileConvertInfo* record = nullptr;
    {
        QMutexLocker locker(&m_finishedMutex);
        // Stops at the first record with that id.
        for (int i = 0; i < m_finished.size() && !record; ++i) {
            if (m_finished.at(i)->taskId() == taskId)
                record = m_finished.takeAt(i);
        }
    }
    if (!record)
        return;
    delete record;
    // Emitted with the removed id. clearFinished emits -1 to mean all.
    emit fileConvertedTaskMove(taskId);
    m_writer->stateChanged();
}

void NoxRemoteFileOperator::clearFinished()
{
    QList<NoxFileConvertInfo*> records;
    {
        QMutexLocker locker(&m_finishedMutex);
        // Swapped out under the lock, then deleted outside it.
        records.swap(m_finished);
    }
    qDeleteAll(records);
    emit fileConvertedTaskMove(-1);
    m_writer->stateChanged();
}

// Refuses records under way. Any other record goes, together with its partial file.
void NoxRemoteFileOperator::removeFailedDownload(int taskId)
{
    NoxFileDownloadInfo* record = downloadRecord(taskId);
    if (!record || NoxTransferListFile::isUnderWay(record))
        return;
    {
        QMutexLocker locker(&m_downloadMutex);
        m_downloads.removeOne(record);
    }
    QFile::remove(record->partialPath());
    delete record;
    emit fileDownloadErrorTaskMove(taskId);
    m_writer->stateChanged();
}

// Refuses records under way. Other upload records are removed, and the local file stays.
void NoxRemoteFileOperator::removeFailedUpload(int taskId)
{
    NoxFileUploadInfo* record = uploadRecord(taskId);
    if (!record || NoxTransferListFile::isUnderWay(record))
        return;
    {
        QMutexLocker locker(&m_uploadMutex);
        m_uploads.removeOne(record);
    }
    delete record;
    emit fileUploadErrorTaskMove(taskId);
    m_writer->stateChanged();
}

// ---- Records -----------------------------------------------------------------------------

QList<NoxFileDownloadInfo*> NoxRemoteFileOperator::downloadList()
{
    // Returns a copy of the pointer list. The records themselves are not locked and remain the
    // operator's.
    QMutexLocker locker(&m_downloadMutex);
    return m_downloads;
}

QList<NoxFileUploadInfo*> NoxRemoteFileOperator::uploadList()
{
    QMutexLocker locker(&m_uploadMutex);
    return m_uploads;
}

QList<NoxFileConvertInfo*> NoxRemoteFileOperator::finishedList()
{
    QMutexLocker locker(&m_finishedMutex);
    return m_finished;
}

// Linear search by current task id. A record's id changes on every restart or retry, so an old id
// finds nothing.
NoxFileDownloadInfo* NoxRemoteFileOperator::downloadRecord(int taskId)
{
    QMutexLocker locker(&m_downloadMutex);
    for (NoxFileDownloadInfo* record : qAsConst(m_downloads)) {
        if (record->taskId() == taskId)
            return record;
    }
    return nullptr;
}

NoxFileUploadInfo* NoxRemoteFileOperator::uploadRecord(int taskId)
{
    QMutexLocker locker(&m_uploadMutex);
    for (NoxFileUploadInfo* record : qAsConst(m_uploads)) {
        if (record->taskId() == taskId)
            return record;
    }
    return nullptr;
}

NoxFileConvertInfo* NoxRemoteFileOperator::findRecord(int taskId, int kind)
{
    if (kind == DownloadRecords)
        return downloadRecord(taskId);
    if (kind == UploadRecords)
        return uploadRecord(taskId);
    // Any kind other than the two record kinds searches the finished records.
    QMutexLocker locker(&m_finishedMutex);
    for (NoxFileConvertInfo* record : qAsConst(m_finished)) {
        if (record->taskId() == taskId)
            return record;
    }
    return nullptr;
}

// Counts only records under way, so failed records are left out.
int NoxRemoteFileOperator::downloadCount()
{
    int count = 0;
    for (NoxFileDownloadInfo* record : downloadList())
        count += NoxTransferListFile::isUnderWay(record) ? 1 : 0;
    return count;
}

int NoxRemoteFileOperator::uploadCount()
{
    int count = 0;
    for (NoxFileUploadInfo* record : uploadList())
        count += NoxTransferListFile::isUnderWay(record) ? 1 : 0;
    return count;
}

void NoxRemoteFileOperator::countsChanged()
{
    emit convertCountChanged(downloadCount(), uploadCount());
}

// Each list is copied under its own lock, one after another, not as a single atomic view.
NoxTransferListFile::Lists NoxRemoteFileOperator::snapshot()
{
    NoxTransferListFile::Lists lists;
    lists.downloads = downloadList();
    lists.uploads = uploadList();
    lists.finished = finishedList();
    return lists;
}

// Returns the writer's result.
bool NoxRemoteFileOperator::flushTransferList()
{
    return m_writer->flush();
}

QString NoxRemoteFileOperator::transferListPath() const
{
    return m_writer->path();
}
