/*
 * Keeps one process-wide map from task id to live task, guarded by one mutex, so that client
 * callbacks can reach a task by id alone. The constructor adds the task and wires its taskFinished
 * signal to the operator's slot. The destructor removes the task's entry. find and finishById look
 * tasks up.
 */
#include "NoxBackupTask.h"

#include <QHash>
#include <QMutexLocker>

#include "NoxClientHelper.h"

namespace {

QMutex& registryMutex()
{
    static QMutex mutex;
    return mutex;
}

QHash<int, NoxBackupTask*>& registry()
{
    static QHash<int, NoxBackupTask*> tasks;
    return tasks;
}

} // namespace

NoxBackupTask::NoxBackupTask(int taskId, int kind, int toUid, int toDeviceType, const QString& deviceId,
                             const QString& deviceName, const QString& url, QObject* backupOperator)
    : m_taskId(taskId), m_kind(kind), m_toUid(toUid), m_toDeviceType(toDeviceType), m_deviceId(deviceId),
      m_deviceName(deviceName), m_url(url)
{
    {
        QMutexLocker locker(&registryMutex());
        // A second task created with the same id replaces the first in the map.
        registry().insert(m_taskId, this);
    }
    if (backupOperator)
        connect(this, SIGNAL(taskFinished(int, int, QVariant)), backupOperator,
                SLOT(onTaskExecuteResult(int, int, QVariant)));
}

NoxBackupTask::~NoxBackupTask()
{
    QMutexLocker locker(&registryMutex());
    auto it = registry().find(m_taskId);
    // Erases the entry only if it is still this task's own, so a later task that took the same id
    // stays findable after this one dies.
    if (it != registry().end() && it.value() == this)
        registry().erase(it);
}

NoxBackupTask* NoxBackupTask::find(int taskId)
{
    QMutexLocker locker(&registryMutex());
    return registry().value(taskId, nullptr);
}

void NoxBackupTask::finishById(int taskId, int code, const QVariant& data)
{
    // find releases the lock before finish emits, so the operator's slot can create or look up
    // tasks without waiting on the mutex.
    if (NoxBackupTask* task = find(taskId))
        task->finish(code, data);
}

NoxClientHelper* NoxBackupTask::client()
{
    return NoxClientHelper::instance();
}
