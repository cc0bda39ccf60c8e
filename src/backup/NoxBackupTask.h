#pragma once

#include <QMutex>
#include <QObject>
#include <QString>
#include <QVariant>

class NoxClientHelper;

// One step of a photo backup, an album transfer, a thumbnail fetch or an export. The
// operator creates it, executes it at once and deletes it after its one result.
class NoxBackupTask : public QObject
{
    Q_OBJECT
public:
    // The operator's result handling switches on these; they are its contract with the tasks.
    enum Kind
    {
        PhotoRequest = 0,
        PhotoGroup = 1,
        PhotoDownload = 2,
        PhotoOutput = 3,
        TransferRequest = 4,
        TransferGroup = 5,
        TransferUpload = 6,
        ThumbnailGroup = 7,
        ThumbnailDownload = 8,
    };
    enum State
    {
        Created = 0,
        Running = 1,
    };

    // backupOperator receives taskFinished in its slot onTaskExecuteResult(int,int,QVariant);
    // it may be null (the result is then only signalled).
    NoxBackupTask(int taskId, int kind, int toUid, int toDeviceType, const QString& deviceId, const QString& deviceName,
                  const QString& url, QObject* backupOperator);
    ~NoxBackupTask() override;

    virtual void execute() = 0;

    int taskId() const { return m_taskId; }
    int kind() const { return m_kind; }
    int state() const { return m_state; }
    int toUid() const { return m_toUid; }
    int toDeviceType() const { return m_toDeviceType; }
    QString deviceId() const { return m_deviceId; }
    QString deviceName() const { return m_deviceName; }
    QString url() const { return m_url; }

    // The live task of an id. The client keeps one callback per operation for all requests
    // in flight, so a callback must find its task by the id it is given, never by capture.
    static NoxBackupTask* find(int taskId);

signals:
    void taskFinished(int taskId, int code, QVariant data);

protected:
    void setRunning() { m_state = Running; }
    void finish(int code, const QVariant& data = QVariant()) { emit taskFinished(m_taskId, code, data); }
    // Reports for the task of that id, if it still lives.
    static void finishById(int taskId, int code, const QVariant& data = QVariant());
    static NoxClientHelper* client();

    const int m_taskId;
    const int m_kind;
    int m_state = Created;
    const int m_toUid;
    const int m_toDeviceType;
    const QString m_deviceId;
    const QString m_deviceName;
    const QString m_url;
};
