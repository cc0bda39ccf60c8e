/*
 * Copies (source, target) pairs on a pool thread. execute marks the task running and hands it to
 * QThreadPool, run copies and reports, and the destructor blocks until run has ended.
 */
#include "NoxBackupPhotoOutputTask.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QThreadPool>

#include "NoxUtils.h"

NoxBackupPhotoOutputTask::NoxBackupPhotoOutputTask(int taskId, const Pairs& pairs, QObject* backupOperator)
    : NoxBackupTask(taskId, PhotoOutput, 0, 0, QString(), QString(), QString(), backupOperator), m_pairs(pairs)
{
    // The pool must not delete the task after run, since its lifetime stays with whoever owns the
    // task.
    setAutoDelete(false);
    // The progress signal is forwarded directly as the operator's updatePhotoOutputProgress.
    if (backupOperator)
        connect(this, SIGNAL(updateOutputProgress(int, int, int, QString)), backupOperator,
                SIGNAL(updatePhotoOutputProgress(int, int, int, QString)));
}

NoxBackupPhotoOutputTask::~NoxBackupPhotoOutputTask()
{
    // Sets cancel first so a running loop stops after its current file, then waits on m_ended.
    // Without the wait, run could touch a destroyed object.
    QMutexLocker locker(&m_mutex);
    m_cancel = true;
    while (m_running)
        m_ended.wait(&m_mutex);
}

void NoxBackupPhotoOutputTask::execute()
{
    setRunning();
    {
        QMutexLocker locker(&m_mutex);
        // Set before start rather than inside run, so a destructor that runs before the pool
        // thread starts still waits.
        m_running = true;
    }
    QThreadPool::globalInstance()->start(this);
}

void NoxBackupPhotoOutputTask::cancel()
{
    QMutexLocker locker(&m_mutex);
    m_cancel = true;
}

bool NoxBackupPhotoOutputTask::isCancelled()
{
    QMutexLocker locker(&m_mutex);
    return m_cancel;
}

void NoxBackupPhotoOutputTask::run()
{
    const int total = m_pairs.size();
    int notExported = 0;
    for (int i = 0; i < total; ++i) {
        if (isCancelled())
            break;
        const QString& source = m_pairs.at(i).first;
        const QString& target = m_pairs.at(i).second;
        // wait counts down: with 3 pairs the signals carry 3, 2, 1.
        emit updateOutputProgress(m_taskId, total - i, total, QFileInfo(target).fileName());
        NoxUtils::makeParentPath(target);
        // An existing target is kept; it counts as not exported, like a failed copy.
        if (!QFile::copy(source, target))
            ++notExported;
    }
    // The code is 0 even after a cancel. Files left uncopied by a cancel are not added to
    // notExported.
    emit taskFinished(m_taskId, 0, notExported);
    QMutexLocker locker(&m_mutex);
    m_running = false;
    m_ended.wakeAll();
}
