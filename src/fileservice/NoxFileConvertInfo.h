#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

// One transfer as the transfer list keeps it: which phone, how far it has come and how it
// ended. Downloads, uploads and phone-side copies derive from it.
class NoxFileConvertInfo : public QObject
{
    Q_OBJECT
public:
    enum Type
    {
        Download = 0,
        Upload = 1,
        Copy = 2, // a phone-side copy; never saved
    };
    enum State
    {
        Waiting = 0,
        Transferring = 1,
        Finished = 2,
        Failed = 3,
        Paused = 4,
    };
    static constexpr int kCurrentVersion = 1;
    // Automatic retries after a time-out before a transfer counts as failed.
    static constexpr int kRetryBudget = 3;

    NoxFileConvertInfo(int taskId, int uid, int deviceType, const QString& deviceId, const QString& remoteServer,
                       int type, int version = kCurrentVersion, QObject* parent = nullptr);

    int taskId() const { return m_taskId; }
    void setTaskId(int taskId) { m_taskId = taskId; }
    int type() const { return m_type; }
    int state() const { return m_state; }
    void setState(int state) { m_state = state; }
    int progress() const { return m_progress; }
    // Kept within 0..100.
    void setProgress(int percent);
    int version() const { return m_version; }
    int uid() const { return m_uid; }
    int deviceType() const { return m_deviceType; }
    int retryBudget() const { return m_retryBudget; }
    void setRetryBudget(int retries) { m_retryBudget = retries; }
    QString remoteServer() const { return m_remoteServer; }
    void setRemoteServer(const QString& server) { m_remoteServer = server; }
    qint64 haveRead() const { return m_haveRead; }
    void setHaveRead(qint64 bytes) { m_haveRead = bytes; }
    qint64 convertedSize() const { return m_convertedSize; }
    void setConvertedSize(qint64 bytes) { m_convertedSize = bytes; }
    qint64 totalSize() const { return m_totalSize; }
    void setTotalSize(qint64 bytes) { m_totalSize = bytes; }
    QString deviceId() const { return m_deviceId; }
    QString deviceName() const { return m_deviceName; }
    void setDeviceName(const QString& name) { m_deviceName = name; }
    QString unick() const { return m_unick; }
    void setUnick(const QString& nick) { m_unick = nick; }
    qint64 finishedTime() const { return m_finishedTime; }
    void setFinishedTime(qint64 msecs) { m_finishedTime = msecs; }

    // The record as one line of the transfer list (compact JSON, no line feed). Empty for a
    // record that is neither a download nor an upload; only the common keys for a layout
    // version other than the current one.
    QString toJson() const;
    // The line's object; what toJson() writes. Empty for a record that is never saved.
    QJsonObject toJsonObject() const;
    // A new download or upload record from one line of the transfer list, carried by taskId;
    // null when the line describes neither.
    static NoxFileConvertInfo* fromJson(const QString& line, int taskId);

protected:
    // The keys every record writes.
    QJsonObject commonJson() const;
    // Fills the common fields from a saved object, with the defaults of the list's format.
    void readCommonJson(const QJsonObject& object);
    // The keys of a download or an upload, added to the common ones.
    virtual void addTypeJson(QJsonObject& object) const;

private:
    int m_taskId;
    int m_type;
    int m_state = Waiting;
    int m_progress = 0;
    int m_version;
    int m_uid;
    int m_deviceType;
    int m_retryBudget = kRetryBudget;
    QString m_remoteServer;
    qint64 m_haveRead = 0;
    qint64 m_convertedSize = 0;
    qint64 m_totalSize = 0;
    QString m_deviceId;
    QString m_deviceName;
    QString m_unick;
    qint64 m_finishedTime = 0;
};
