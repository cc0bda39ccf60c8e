#pragma once

#include <map>

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QNetworkCookie>
#include <QObject>

class NoxRequestRecord;
class QNetworkReply;
class QTimer;

// Base of every service that sends requests. Keeps the table of its replies in flight,
// expires those whose deadline passed (one per second) and routes finished replies,
// time-outs and progress to the handle* operations.
class NoxNetworkHelper : public QObject
{
    Q_OBJECT
public:
    explicit NoxNetworkHelper(QObject* parent = nullptr);
    ~NoxNetworkHelper() override;

    static constexpr int kTimeoutTickMs = 1000;
    static constexpr const char* kMultipartBoundary = "----WebKitFormBoundaryw9d1v2FahuvheWBA";
    // Bytes Qt writes around the one part of an upload besides the file name and body.
    static constexpr qint64 kMultipartFraming = 187;
    // A buffered answer larger than this is not one the services can use.
    static constexpr qint64 kMaxReplyBodyBytes = 8 * 1024 * 1024;
    // No limit: the service takes the body as it arrives (a download into its file).
    static constexpr qint64 kNoReplyLimit = 0;

    void getRequest(const QString& url, NoxRequestRecord* record);
    void getRequest(const QString& url, int type);
    void postJson(const QJsonObject& json, const QString& url, NoxRequestRecord* record,
                  const QMap<QString, QString>* headers = nullptr);
    void postJson(const QJsonObject& json, const QString& url, int type);
    // Multipart upload of the file from offset: the part's body streams from the file.
    // False (and nothing sent, the record deleted) when the file cannot be read. The part
    // carries partName, or the local file's own name when partName is empty.
    bool uploadFile(const QString& filePath, const QString& url, NoxRequestRecord* record, qint64 offset,
                    const QMap<QString, QString>* headers = nullptr, const QString& partName = QString());
    // The same with the rest of the file read into memory first.
    bool uploadFileBuffered(const QString& filePath, const QString& url, NoxRequestRecord* record, qint64 offset,
                            const QMap<QString, QString>* headers = nullptr, const QString& partName = QString());
    // The file name as it stands in the part's Content-Disposition header (UTF-8).
    static QByteArray multipartFileName(const QString& fileName);
    // The Content-Length an upload of fileName announces.
    static qint64 uploadContentLength(qint64 fileSize, qint64 start, const QString& fileName);

    QList<QNetworkCookie> cookiesForUrl(const QString& url) const;
    void setCookiesForUrl(const QString& url, const QList<QNetworkCookie>& cookies);

    // Table access.
    NoxRequestRecord* recordOf(QNetworkReply* reply);
    void removeRequest(QNetworkReply* reply);
    QNetworkReply* replyOfId(int id);
    bool hasRequests();
    int requestCount();

    // The reply's body, or an empty array when it is larger than limit (0: the default cap).
    static QByteArray readReplyBody(QNetworkReply* reply, qint64 limit = kMaxReplyBodyBytes);

public slots:
    void onFinished(QNetworkReply* reply);
    void onCheckTimeout();

protected slots:
    virtual void handleFinished(QNetworkReply* reply);
    virtual void handleTimeout(QNetworkReply* reply);
    virtual void handleUploadProgress(QNetworkReply* reply, qint64 sent, qint64 total);
    virtual void handleDownloadProgress(QNetworkReply* reply, qint64 received, qint64 total);

protected:
    void insertRequest(QNetworkReply* reply, NoxRequestRecord* record);
    // The largest body a request may bring while it is buffered for its answer handler; a
    // reply that passes it is aborted as it arrives and ends as an unusable answer.
    // By default kMaxReplyBodyBytes, and no limit for a download that has its file.
    virtual qint64 replyLimit(const NoxRequestRecord& record) const;

private:
    bool upload(const QString& filePath, const QString& url, NoxRequestRecord* record, qint64 offset,
                const QMap<QString, QString>* headers, bool buffered, const QString& partName);
    void forwardDownloadProgress(QNetworkReply* reply);
    void forwardUploadProgress(QNetworkReply* reply);
    void limitReply(QNetworkReply* reply, qint64 limit);
    void forgetReply(QNetworkReply* reply);

    QMutex m_tableMutex;
    std::map<QNetworkReply*, NoxRequestRecord*> m_table;
    QTimer* m_timeoutTimer;
    QNetworkReply* m_expiring = nullptr; // the reply whose time-out is being handled
};
