#include "NoxNetworkHelper.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QNetworkReply>
#include <QTimer>

#include "NoxNetworkObject.h"
#include "NoxRequestRecord.h"
#include "NoxSingleton.h"
#include "NoxUtils.h"

namespace {

// The part of a file from a start offset, as the body of a multipart part. Qt sizes a part by
// its body device's size() and rewinds it with seek(0) on a resend; a plain QFile seeked to the
// offset would announce the whole file (and Qt then waits forever for the bytes before the
// offset) or resend from the file's beginning.
class FileTailDevice : public QIODevice
{
public:
    FileTailDevice(QFile* file, qint64 start, QObject* parent)
        : QIODevice(parent), m_file(file), m_start(start)
    {
        file->setParent(this);
    }

    bool isSequential() const override { return false; }
    qint64 size() const override { return qMax<qint64>(0, m_file->size() - m_start); }
    bool seek(qint64 pos) override { return QIODevice::seek(pos) && m_file->seek(m_start + pos); }

protected:
    qint64 readData(char* data, qint64 maxSize) override { return m_file->read(data, maxSize); }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QFile* m_file;
    qint64 m_start;
};

} // namespace

NoxNetworkHelper::NoxNetworkHelper(QObject* parent)
    : QObject(parent)
{
    connect(NoxNetworkObject::instance(), &NoxNetworkObject::finished, this, &NoxNetworkHelper::onFinished);
    m_timeoutTimer = new QTimer(this);
    connect(m_timeoutTimer, &QTimer::timeout, this, &NoxNetworkHelper::onCheckTimeout);
    m_timeoutTimer->start(kTimeoutTickMs);
}

NoxNetworkHelper::~NoxNetworkHelper()
{
    // Requests still in flight die with their service: a held request would otherwise stay
    // open on the server and take answers nobody reads.
    // At the very end of shutdown the network object may already be gone.
    if (NoxSingleton<NoxNetworkObject>::exists())
        disconnect(NoxNetworkObject::instance(), nullptr, this, nullptr);
    std::map<QNetworkReply*, NoxRequestRecord*> table;
    {
        QMutexLocker locker(&m_tableMutex);
        table.swap(m_table);
    }
    for (auto& entry : table) {
        entry.first->disconnect(this);
        entry.first->abort();
        entry.first->deleteLater();
        delete entry.second;
    }
}

void NoxNetworkHelper::insertRequest(QNetworkReply* reply, NoxRequestRecord* record)
{
    if (!reply) {
        delete record;
        return;
    }
    {
        QMutexLocker locker(&m_tableMutex);
        auto it = m_table.find(reply);
        if (it != m_table.end())
            delete it->second;
        m_table[reply] = record;
    }
    // The manager owns its replies: when it goes first, the table must not keep them.
    connect(reply, &QObject::destroyed, this, [this, reply] { forgetReply(reply); });
    const qint64 limit = replyLimit(*record);
    if (limit > 0)
        limitReply(reply, limit);
}

qint64 NoxNetworkHelper::replyLimit(const NoxRequestRecord& record) const
{
    return record.file ? kNoReplyLimit : kMaxReplyBodyBytes;
}

void NoxNetworkHelper::limitReply(QNetworkReply* reply, qint64 limit)
{
    // Checked while the answer arrives: the reply buffers everything until it is read, so
    // waiting for the end would hold any amount a peer sends.
    auto check = [reply, limit] {
        if (reply->isFinished())
            return;
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
        if (announced > limit || reply->bytesAvailable() > limit) {
            qDebug() << "NoxNetworkHelper: answer over" << limit << "bytes from" << reply->url() << "aborted";
            reply->abort();
        }
    };
    connect(reply, &QNetworkReply::metaDataChanged, this, check);
    connect(reply, &QIODevice::readyRead, this, check);
}

void NoxNetworkHelper::forgetReply(QNetworkReply* reply)
{
    QMutexLocker locker(&m_tableMutex);
    auto it = m_table.find(reply);
    if (it == m_table.end())
        return;
    delete it->second;
    m_table.erase(it);
}

NoxRequestRecord* NoxNetworkHelper::recordOf(QNetworkReply* reply)
{
    QMutexLocker locker(&m_tableMutex);
    auto it = m_table.find(reply);
    return it == m_table.end() ? nullptr : it->second;
}

void NoxNetworkHelper::removeRequest(QNetworkReply* reply)
{
    QMutexLocker locker(&m_tableMutex);
    auto it = m_table.find(reply);
    if (it == m_table.end())
        return;
    delete it->second;
    m_table.erase(it);
}

QNetworkReply* NoxNetworkHelper::replyOfId(int id)
{
    QMutexLocker locker(&m_tableMutex);
    for (const auto& entry : m_table) {
        if (entry.second->id == id && entry.first != m_expiring)
            return entry.first;
    }
    return nullptr;
}

bool NoxNetworkHelper::hasRequests()
{
    QMutexLocker locker(&m_tableMutex);
    return !m_table.empty();
}

int NoxNetworkHelper::requestCount()
{
    QMutexLocker locker(&m_tableMutex);
    return int(m_table.size());
}

void NoxNetworkHelper::forwardDownloadProgress(QNetworkReply* reply)
{
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64 total) {
        if (total > 0)
            handleDownloadProgress(reply, received, total);
    });
}

void NoxNetworkHelper::forwardUploadProgress(QNetworkReply* reply)
{
    connect(reply, &QNetworkReply::uploadProgress, this, [this, reply](qint64 sent, qint64 total) {
        if (total > 0)
            handleUploadProgress(reply, sent, total);
    });
}

void NoxNetworkHelper::getRequest(const QString& url, NoxRequestRecord* record)
{
    insertRequest(NoxNetworkObject::instance()->get(url, nullptr), record);
}

void NoxNetworkHelper::getRequest(const QString& url, int type)
{
    getRequest(url, new NoxRequestRecord(type));
}

void NoxNetworkHelper::postJson(const QJsonObject& json, const QString& url, NoxRequestRecord* record,
                                const QMap<QString, QString>* headers)
{
    QNetworkReply* reply = NoxNetworkObject::instance()->post(url, headers, NoxUtils::jsonBytes(json));
    forwardDownloadProgress(reply);
    insertRequest(reply, record);
}

void NoxNetworkHelper::postJson(const QJsonObject& json, const QString& url, int type)
{
    postJson(json, url, new NoxRequestRecord(type));
}

QByteArray NoxNetworkHelper::multipartFileName(const QString& fileName)
{
    // A quote would end the parameter and a line break the header: both are escaped the way
    // browsers do it, so the server reads the part's headers as they were meant.
    QByteArray name = fileName.toUtf8();
    name.replace('"', "%22");
    name.replace('\r', "%0D");
    name.replace('\n', "%0A");
    return name;
}

qint64 NoxNetworkHelper::uploadContentLength(qint64 fileSize, qint64 start, const QString& fileName)
{
    return (fileSize - start) + multipartFileName(fileName).size() + kMultipartFraming;
}

bool NoxNetworkHelper::uploadFile(const QString& filePath, const QString& url, NoxRequestRecord* record, qint64 offset,
                                  const QMap<QString, QString>* headers, const QString& partName)
{
    return upload(filePath, url, record, offset, headers, false, partName);
}

bool NoxNetworkHelper::uploadFileBuffered(const QString& filePath, const QString& url, NoxRequestRecord* record,
                                          qint64 offset, const QMap<QString, QString>* headers, const QString& partName)
{
    return upload(filePath, url, record, offset, headers, true, partName);
}

bool NoxNetworkHelper::upload(const QString& filePath, const QString& url, NoxRequestRecord* record, qint64 offset,
                              const QMap<QString, QString>* headers, bool buffered, const QString& partName)
{
    auto* file = new QFile(filePath);
    if (!file->open(QIODevice::ReadOnly)) {
        // An empty part would arrive as a whole (empty) file: send nothing instead.
        delete file;
        delete record;
        return false;
    }
    auto* multiPart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    multiPart->setBoundary(kMultipartBoundary);
    const qint64 fileSize = file->size();
    // 64-bit all the way: resume offsets beyond 2 GiB are ordinary for videos.
    const qint64 start = qMin(qMax<qint64>(offset, 0), fileSize);
    file->seek(start);
    const QString fileName = partName.isEmpty() ? QFileInfo(filePath).fileName() : partName;

    QHttpPart part;
    part.setHeader(QNetworkRequest::ContentDispositionHeader,
                   QByteArray("form-data; name=\"files[]\"; filename=\"") + multipartFileName(fileName) + '"');
    part.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-object"));
    if (buffered) {
        part.setBody(file->readAll());
        delete file;
    } else {
        auto* body = new FileTailDevice(file, start, multiPart);
        body->open(QIODevice::ReadOnly);
        body->seek(0);
        part.setBodyDevice(body);
    }
    multiPart->append(part);

    QNetworkReply* reply = NoxNetworkObject::instance()->postMultipart(
        url, headers, multiPart, uploadContentLength(fileSize, start, fileName));
    multiPart->setParent(reply);
    forwardUploadProgress(reply);
    insertRequest(reply, record);
    return true;
}

QList<QNetworkCookie> NoxNetworkHelper::cookiesForUrl(const QString& url) const
{
    return NoxNetworkObject::instance()->cookiesForUrl(url);
}

void NoxNetworkHelper::setCookiesForUrl(const QString& url, const QList<QNetworkCookie>& cookies)
{
    NoxNetworkObject::instance()->setCookiesForUrl(url, cookies);
}

QByteArray NoxNetworkHelper::readReplyBody(QNetworkReply* reply, qint64 limit)
{
    if (!reply || !reply->isOpen())
        return QByteArray();
    if (limit <= 0)
        limit = kMaxReplyBodyBytes;
    // The announced length is the peer's claim, not a size to allocate: read what is there,
    // and refuse an answer no service could use.
    const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    const qint64 available = reply->bytesAvailable();
    if (announced > limit || available > limit)
        return QByteArray();
    QByteArray body = reply->read(available + 1);
    if (body.size() > limit)
        return QByteArray();
    return body;
}

void NoxNetworkHelper::onFinished(QNetworkReply* reply)
{
    // A reply aborted while its time-out is being handled has had its answer already.
    if (reply == m_expiring) {
        reply->deleteLater();
        return;
    }
    handleFinished(reply);
}

void NoxNetworkHelper::onCheckTimeout()
{
    QNetworkReply* expired = nullptr;
    {
        QMutexLocker locker(&m_tableMutex);
        if (m_table.empty())
            return;
        const quint64 now = quint64(NoxUtils::currentMSecs());
        // Unsigned comparison: -1 ("never") sorts after every real deadline.
        QNetworkReply* earliest = nullptr;
        quint64 earliestDeadline = 0;
        for (const auto& entry : m_table) {
            const quint64 deadline = quint64(entry.second->deadline);
            if (deadline == 0)
                continue;
            if (!earliest || deadline < earliestDeadline) {
                earliest = entry.first;
                earliestDeadline = deadline;
            }
        }
        if (earliest && earliestDeadline <= now)
            expired = earliest;
    }
    if (!expired)
        return;
    m_expiring = expired;
    handleTimeout(expired);
    m_expiring = nullptr;
    removeRequest(expired);
}

void NoxNetworkHelper::handleFinished(QNetworkReply* reply)
{
    reply->deleteLater();
}

void NoxNetworkHelper::handleTimeout(QNetworkReply* reply)
{
    reply->deleteLater();
}

void NoxNetworkHelper::handleUploadProgress(QNetworkReply* reply, qint64 sent, qint64 total)
{
    Q_UNUSED(reply)
    Q_UNUSED(sent)
    Q_UNUSED(total)
}

void NoxNetworkHelper::handleDownloadProgress(QNetworkReply* reply, qint64 received, qint64 total)
{
    Q_UNUSED(reply)
    Q_UNUSED(received)
    Q_UNUSED(total)
}
