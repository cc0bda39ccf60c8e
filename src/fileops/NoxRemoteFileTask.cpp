/*
 * Holds the shared part of every remote file task: three constructors fill the LAN address, the
 * relay address or both, and static factories build the callbacks the client helper calls when an
 * answer arrives. Each callback captures only whether the task is relayed, then looks up the
 * remote file operator and hands it the task id, result code and any list, so the answer is
 * matched to its task by id. Relayed answers go to onTaskFinishedV3 and LAN answers to
 * onTaskFinishedV2; copy lists and progress take their own paths.
 */
#include "NoxRemoteFileTask.h"

#include "NoxFileCopyInfo.h"
#include "NoxRemoteCategory.h"
#include "NoxRemoteFile.h"
#include "NoxRemoteFileOperator.h"

NoxRemoteFileTask::NoxRemoteFileTask(int taskId, int taskType, const QString& url, int version, QObject* parent)
    : QObject(parent), m_url(url), m_taskId(taskId), m_taskType(taskType), m_version(version)
{
}

NoxRemoteFileTask::NoxRemoteFileTask(int taskId, int taskType, int toUid, int toDeviceType, const QString& deviceId,
                                     int version, QObject* parent)
    : QObject(parent), m_taskId(taskId), m_taskType(taskType), m_version(version), m_toUid(toUid),
      m_toDeviceType(toDeviceType), m_deviceId(deviceId)
{
}

NoxRemoteFileTask::NoxRemoteFileTask(int taskId, int taskType, int toUid, int toDeviceType, const QString& deviceId,
                                     const QString& url, int version, QObject* parent)
    : QObject(parent), m_url(url), m_taskId(taskId), m_taskType(taskType), m_version(version), m_toUid(toUid),
      m_toDeviceType(toDeviceType), m_deviceId(deviceId)
{
}

namespace {
// Routes one answer; when the operator no longer exists, the list and every object in it are freed
// here, since nothing else will take them.
void deliver(bool relayed, int id, int code, QList<NoxAbstractFile*>* payload)
{
    // After shutdown a late answer finds nobody and is dropped.
    NoxRemoteFileOperator* op = NoxRemoteFileOperator::existing();
    if (!op) {
        if (payload)
            qDeleteAll(*payload);
        delete payload;
        return;
    }
    if (relayed)
        op->onTaskFinishedV3(id, code, payload);
    else
        op->onTaskFinishedV2(id, code, payload, nullptr);
}
} // namespace

NoxClientHelper::CodeCallback NoxRemoteFileTask::codeResult(bool relayed)
{
    return [relayed](int id, int code) { deliver(relayed, id, code, nullptr); };
}

NoxClientHelper::FileListCallback NoxRemoteFileTask::fileListResult(bool relayed)
{
    // payloadOf moves the files into a new list of base pointers and frees the client's list, so
    // only the new list travels onward.
    return [relayed](int id, int code, QList<NoxRemoteFile*>* files) { deliver(relayed, id, code, payloadOf(files)); };
}

NoxClientHelper::SubPathsCallback NoxRemoteFileTask::subPathsResult(bool relayed)
{
    // The qint64 argument is ignored; only the files are passed on.
    return [relayed](int id, int code, qint64, QList<NoxRemoteFile*>* files) {
        deliver(relayed, id, code, payloadOf(files));
    };
}

NoxClientHelper::CategoryCallback NoxRemoteFileTask::categoryResult(bool relayed)
{
    return [relayed](int id, int code, QList<NoxRemoteCategory*>* categories) {
        deliver(relayed, id, code, payloadOf(categories));
    };
}

NoxClientHelper::CopyCallback NoxRemoteFileTask::copyResult()
{
    return [](int id, int code, QList<NoxFileCopyInfo*>* copies) {
        if (NoxRemoteFileOperator* op = NoxRemoteFileOperator::existing()) {
            op->onTaskFinishedV2(id, code, nullptr, copies);
        } else if (copies) {
            qDeleteAll(*copies);
            delete copies;
        }
    };
}

NoxClientHelper::ProgressCallback NoxRemoteFileTask::progressReport()
{
    return [](int id, qint64 done, qint64 total) {
        if (NoxRemoteFileOperator* op = NoxRemoteFileOperator::existing())
            op->onTaskProgress(id, done, total);
    };
}
