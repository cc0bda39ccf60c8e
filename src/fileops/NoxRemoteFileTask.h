#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include "NoxClientHelper.h"

class NoxAbstractFile;
class NoxFileCopyInfo;

// One request to a phone's storage: the parameters of one operation, sent through the
// device file client when executed; the answer goes to the remote file operator.
class NoxRemoteFileTask : public QObject
{
    Q_OBJECT
public:
    // The kinds, also the task type of the operator's time-out and permission signals.
    enum Kind
    {
        GroupDownload = 0,
        Download = 1,
        Upload = 2,
        Rename = 3,
        Mkdir = 4,
        Delete = 5,
        GetSubList = 6,
        GetFileList = 7,
        Move = 8,
        Copy = 9,
        CopyProgress = 10,
        CopyCancel = 11,
        TmpFile = 12,
        Thumbnail = 13,
        GetCategoryIndex = 14,
        UploadCheckSum = 15,
    };
    enum State
    {
        Waiting = 0,
        Running = 1,
    };
    static constexpr int kLanVersion = 2;
    static constexpr int kRelayVersion = 3;

    // LAN form: addressed by the phone's base URL.
    NoxRemoteFileTask(int taskId, int taskType, const QString& url, int version, QObject* parent = nullptr);
    // Relay form: addressed by the owner, the device type and the device id.
    NoxRemoteFileTask(int taskId, int taskType, int toUid, int toDeviceType, const QString& deviceId, int version,
                      QObject* parent = nullptr);
    // Both addressings (group downloads).
    NoxRemoteFileTask(int taskId, int taskType, int toUid, int toDeviceType, const QString& deviceId,
                      const QString& url, int version, QObject* parent = nullptr);

    // Sends the request and returns at once; the answer reaches the operator.
    virtual void execute() = 0;

    int state() const { return m_state; }
    QString url() const { return m_url; }
    int taskId() const { return m_taskId; }
    int taskType() const { return m_taskType; }
    int version() const { return m_version; }
    int toUid() const { return m_toUid; }
    int toDeviceType() const { return m_toDeviceType; }
    QString deviceId() const { return m_deviceId; }
    bool isRelayed() const { return m_version == kRelayVersion; }

protected:
    void setDeviceId(const QString& deviceId) { m_deviceId = deviceId; }
    void setRunning() { m_state = Running; }

    // Callbacks that carry nothing but forward to the operator by task id: the client keeps
    // one callback per operation, so the one given last answers for every request in flight.
    static NoxClientHelper::CodeCallback codeResult(bool relayed);
    static NoxClientHelper::FileListCallback fileListResult(bool relayed);
    static NoxClientHelper::SubPathsCallback subPathsResult(bool relayed);
    static NoxClientHelper::CategoryCallback categoryResult(bool relayed);
    static NoxClientHelper::CopyCallback copyResult();
    static NoxClientHelper::ProgressCallback progressReport();

    // A new list of the same objects, the old list freed.
    template<class T> static QList<NoxAbstractFile*>* payloadOf(QList<T*>* list)
    {
        if (!list)
            return nullptr;
        auto* payload = new QList<NoxAbstractFile*>();
        for (T* item : *list)
            payload->append(item);
        delete list;
        return payload;
    }

private:
    int m_state = Waiting;
    QString m_url;
    int m_taskId;
    int m_taskType;
    int m_version;
    int m_toUid = -1;
    int m_toDeviceType = -1;
    QString m_deviceId;
};
