/*
 * Accepts multipart/form-data uploads on two endpoints and stores the first file part of each on
 * disk. boundaryOf takes the boundary from Content-Type. parseMultipart splits the body into parts
 * and notes where the closing delimiter line ends. receiveUpload requires Content-Length, the
 * received size and that end to agree exactly, then stores the file part's bytes through
 * UploadStore. Each stored upload and each length mismatch is appended to the journal. One
 * UploadStore, guarded by its own mutex, serves both routes and the "uploads" control command,
 * which reports the store's folder and what it has kept.
 */
#include <memory>
#include <mutex>
#include <optional>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <httplib.h>

#include "SimCloudRoutes.h"
#include "SimCloudSwitches.h"
#include "SimControlChannel.h"
#include "SimHttpService.h"
#include "SimJournal.h"

namespace {

// Uploads are kept in a folder named by the endpoint's last path segment, here "uar" and "dump".
const std::string kRecordPath = "/zavorir/uar";
const std::string kDumpPath = "/zavorir/dump";

// "result" codes of the upload endpoints besides 0 (stored).
constexpr int kResultBadRequest = 400;
// Used for every mismatch between announced length, received bytes and multipart framing,
// including a body that does not parse.
constexpr int kResultLengthMismatch = 411;

struct Part
{
    // The bytes between the part's boundary line and its blank line, CRLFs between lines kept.
    // They are empty for a part sent without headers.
    QByteArray headers; // the header lines as sent
    QByteArray body;
};

// A multipart body as it arrived. complete: the close delimiter was found; length: the bytes
// up to the end of the close-delimiter line.
struct Multipart
{
    bool complete = false;
    qint64 length = -1;
    QList<Part> parts;
    QString error;
};

// Returns empty unless the type starts with multipart/form-data (any case) and holds "boundary=",
// whose search is case-sensitive. A quoted value runs to the next quote, and an unclosed quote
// gives empty. Otherwise the value runs to ';' and is trimmed. Example: "multipart/form-data;
// boundary=xyz; charset=utf-8" gives "xyz".
QByteArray boundaryOf(const QByteArray& contentType)
{
    const int at = contentType.indexOf("boundary=");
    if (!contentType.trimmed().toLower().startsWith("multipart/form-data") || at < 0)
        return QByteArray();
    QByteArray value = contentType.mid(at + 9);
    if (value.startsWith('"')) {
        const int close = value.indexOf('"', 1);
        return close < 0 ? QByteArray() : value.mid(1, close - 1);
    }
    const int end = value.indexOf(';');
    return (end < 0 ? value : value.left(end)).trimmed();
}

// The body must begin with the boundary line; no preamble is accepted. Worked example, boundary
// "b": "--b\r\n\r\nhi\r\n--b--\r\n". The one part has no headers, and its content "hi" runs from 7
// to the delimiter at 9. "--" at 14 closes, and the length is 16 plus the final CRLF, 18, the
// whole body.
Multipart parseMultipart(const QByteArray& body, const QByteArray& boundary)
{
    Multipart multipart;
    const QByteArray dashBoundary = "--" + boundary;
    const QByteArray delimiter = "\r\n" + dashBoundary;
    if (!body.startsWith(dashBoundary + "\r\n")) {
        multipart.error = QStringLiteral("the body does not begin with the boundary line");
        return multipart;
    }
    int pos = dashBoundary.size() + 2;
    for (;;) {
        Part part;
        int contentStart = 0;
        // A part whose first line is blank has no headers, and its content starts right after that
        // CRLF.
        if (body.mid(pos, 2) == "\r\n") {
            contentStart = pos + 2;
        } else {
            const int headerEnd = body.indexOf("\r\n\r\n", pos);
            if (headerEnd < 0) {
                multipart.error = QStringLiteral("a part's headers do not end");
                return multipart;
            }
            part.headers = body.mid(pos, headerEnd - pos);
            contentStart = headerEnd + 4;
        }
        // A part's content ends at the first CRLF plus dash-boundary after it, so content holding
        // that sequence would be cut there.
        const int next = body.indexOf(delimiter, contentStart);
        if (next < 0) {
            multipart.error = QStringLiteral("the body ends before the closing boundary");
            return multipart;
        }
        part.body = body.mid(contentStart, next - contentStart);
        multipart.parts.append(part);
        const int after = next + delimiter.size();
        const QByteArray follow = body.mid(after, 2);
        if (follow == "--") {
            multipart.complete = true;
            multipart.length = after + 2;
            // The CRLF after the close delimiter is optional. Bytes after it leave length below
            // the body size, which receiveUpload refuses.
            if (body.mid(after + 2, 2) == "\r\n")
                multipart.length += 2;
            return multipart;
        }
        if (follow != "\r\n") {
            // Fewer than two bytes left means the body stopped right after a delimiter.
            multipart.error = follow.size() < 2 ? QStringLiteral("the body ends before the closing boundary")
                                                : QStringLiteral("a boundary line is followed by neither CRLF nor --");
            return multipart;
        }
        pos = after + 2;
    }
}

// Value of one header of a part, by name without regard to case.
QByteArray partHeader(const Part& part, const QByteArray& name)
{
    // Splitting on '\n' leaves each line's '\r', which trimmed() removes. A line starting with ':'
    // is skipped, and the first matching header wins.
    for (const QByteArray& line : part.headers.split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

// Returns capture group 1 of the first match against the UTF-8 decoded disposition, or an empty
// string when nothing matches.
QString dispositionValue(const QByteArray& disposition, const QString& pattern)
{
    const QRegularExpressionMatch match = QRegularExpression(pattern).match(QString::fromUtf8(disposition));
    return match.hasMatch() ? match.captured(1) : QString();
}

// The last component of a sent file name, or nothing for a name that cannot be stored.
std::optional<QString> storableName(QString name)
{
    // Backslashes count as separators too, so "C:\\dir\\a.txt" becomes "a.txt". Keeping only the
    // last component keeps the file inside the endpoint's folder. A name ending in a separator
    // leaves nothing and is refused.
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    name = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") || name.contains(QChar(0)))
        return std::nullopt;
    return name;
}

// Where uploads are kept: "uploads" beside the journal, else a folder that goes with the peer.
class UploadStore
{
public:
    explicit UploadStore(SimJournal* journal) : m_journal(journal) {}

    // May create the temporary folder when no journal is open.
    QString dir()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return dirLocked();
    }

    QString store(const std::string& endpoint, const QString& name, const QByteArray& bytes, QString* error)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // mkpath's result is not checked: a folder that cannot be made shows up as the open
        // failing below.
        const QString folder = dirLocked() + QLatin1Char('/') + QString::fromStdString(endpoint).section('/', -1);
        QDir().mkpath(folder);
        const QString path = folder + QLatin1Char('/') + name;
        QFile file(path);
        // Truncate means a second upload of the same name in the same folder replaces the file,
        // while m_stored gains a second entry for it.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size()) {
            *error = QStringLiteral("cannot store %1: %2").arg(path, file.errorString());
            return QString();
        }
        m_stored.append(QJsonObject{
            {QStringLiteral("path"), QString::fromStdString(endpoint)},
            {QStringLiteral("fileName"), name},
            {QStringLiteral("fileSize"), bytes.size()},
            {QStringLiteral("storedAs"), path},
        });
        return path;
    }

    QJsonArray stored() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stored;
    }

private:
    // Whether the journal is open is checked on every call, so the folder moves beside the journal
    // once it opens. Otherwise one QTemporaryDir is made on first use and kept for the store's
    // lifetime.
    QString dirLocked()
    {
        if (m_journal->isOpen())
            return QFileInfo(m_journal->path()).absolutePath() + QStringLiteral("/uploads");
        if (!m_temporary)
            m_temporary = std::make_unique<QTemporaryDir>();
        return m_temporary->path();
    }

    SimJournal* m_journal;
    mutable std::mutex m_mutex;
    std::unique_ptr<QTemporaryDir> m_temporary;
    QJsonArray m_stored;
};

// The stored reply carries "result" 0 with the default status of replyJson.
void replyStored(httplib::Response& response)
{
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("result"), 0}});
}

// A refused upload: an error status with {"result": result, "msg": why}.
void replyRefused(httplib::Response& response, int result, const QString& message, int status = 400)
{
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("result"), result}, {QStringLiteral("msg"), message}},
                       status);
}

// Order of steps: boundary, then length checks, then the file part, its name, and storing. Only a
// length mismatch and a stored upload are journaled; the other refusals leave no event.
void receiveUpload(const std::string& endpoint, SimJournal& journal, UploadStore& store,
                   const httplib::Request& request, httplib::Response& response)
{
    const QByteArray body = QByteArray::fromStdString(request.body);
    bool announcedOk = false;
    // A missing or non-numeric Content-Length leaves announcedOk false and is recorded as -1.
    const qint64 announced =
        QByteArray::fromStdString(request.get_header_value("Content-Length")).toLongLong(&announcedOk);
    const QByteArray boundary = boundaryOf(QByteArray::fromStdString(request.get_header_value("Content-Type")));
    QJsonObject event{{QStringLiteral("transport"), QStringLiteral("event")},
                      {QStringLiteral("path"), QString::fromStdString(endpoint)},
                      {QStringLiteral("announced"), announcedOk ? announced : -1},
                      {QStringLiteral("received"), body.size()}};
    if (boundary.isEmpty()) {
        replyRefused(response, kResultBadRequest, QStringLiteral("expected a multipart/form-data body"));
        return;
    }

    // The announced length must be exactly the multipart body: nothing missing, nothing after it.
    const Multipart multipart = parseMultipart(body, boundary);
    event.insert(QStringLiteral("multipartLength"), multipart.length);
    QString mismatch;
    // The first failing check gives the reason. Example: Content-Length 100 with 90 bytes received
    // reports "Content-Length 100, 90 bytes received", whatever the framing. With matching lengths
    // but 4 bytes after the close, it reports "4 bytes after the closing boundary".
    if (!announcedOk)
        mismatch = QStringLiteral("no Content-Length");
    else if (announced != body.size())
        mismatch = QStringLiteral("Content-Length %1, %2 bytes received").arg(announced).arg(body.size());
    else if (!multipart.complete)
        mismatch = multipart.error;
    else if (multipart.length != body.size())
        mismatch = QStringLiteral("%1 bytes after the closing boundary").arg(body.size() - multipart.length);
    if (!mismatch.isEmpty()) {
        event.insert(QStringLiteral("event"), QStringLiteral("lengthMismatch"));
        event.insert(QStringLiteral("reason"), mismatch);
        journal.append(event);
        replyRefused(response, kResultLengthMismatch, mismatch);
        return;
    }

    // Takes the first part whose Content-Disposition mentions filename=. Other parts are only
    // counted in the event.
    const Part* filePart = nullptr;
    for (const Part& part : multipart.parts) {
        if (partHeader(part, "Content-Disposition").contains("filename=")) {
            filePart = &part;
            break;
        }
    }
    if (!filePart) {
        replyRefused(response, kResultBadRequest, QStringLiteral("no file part"));
        return;
    }
    const QByteArray disposition = partHeader(*filePart, "Content-Disposition");
    // The quoted filename must be the last parameter, and the greedy capture runs to the last
    // quote. An unquoted filename=a.txt passes the check above but gives an empty name here, which
    // storableName refuses.
    const QString sentName = dispositionValue(disposition, QStringLiteral(R"re(;\s*filename="(.*)"\s*$)re"));
    const std::optional<QString> name = storableName(sentName);
    if (!name) {
        replyRefused(response, kResultBadRequest, QStringLiteral("refused file name"));
        return;
    }
    QString error;
    // A storing failure is answered 500 with result 500 and is not journaled.
    const QString storedAs = store.store(endpoint, *name, filePart->body, &error);
    if (storedAs.isEmpty()) {
        replyRefused(response, 500, error, 500);
        return;
    }
    event.insert(QStringLiteral("event"), QStringLiteral("uploadStored"));
    event.insert(QStringLiteral("parts"), multipart.parts.size());
    // The event keeps the name as sent, while the file is stored under the reduced name in
    // storedAs.
    const QString partName = dispositionValue(disposition, QStringLiteral(R"re((?:^|;)\s*name="([^"]*)")re"));
    event.insert(QStringLiteral("partName"), partName);
    event.insert(QStringLiteral("partHeaders"), QString::fromUtf8(filePart->headers));
    event.insert(QStringLiteral("partContentType"), QString::fromUtf8(partHeader(*filePart, "Content-Type")));
    event.insert(QStringLiteral("fileName"), sentName);
    event.insert(QStringLiteral("fileSize"), filePart->body.size());
    // The SHA-256 hex of the stored bytes lets the journal identify the content without holding
    // it.
    event.insert(QStringLiteral("fileSha256"),
                 QString::fromLatin1(QCryptographicHash::hash(filePart->body, QCryptographicHash::Sha256).toHex()));
    event.insert(QStringLiteral("storedAs"), storedAs);
    journal.append(event);
    replyStored(response);
}

} // namespace

namespace SimCloudRoutes {

void addRecordRoutes(SimHttpService& http, SimJournal& journal, SimCloudSwitches& switches,
                     SimControlChannel& control)
{
    // The store is shared by both routes and the control command through the shared_ptr each
    // lambda holds, so it lives beyond this call. journal is held by reference and must outlive
    // the routes.
    auto store = std::make_shared<UploadStore>(&journal);
    for (const std::string& endpoint : {kRecordPath, kDumpPath}) {
        // endpoint is captured by value, since the loop variable does not outlive the loop.
        http.addRawBodyRoute("POST", endpoint,
                             switches.wrap(endpoint, [endpoint, &journal, store](const httplib::Request& request,
                                                                                 httplib::Response& response) {
                                 receiveUpload(endpoint, journal, *store, request, response);
                             }));
    }
    // The command's arguments are ignored. Asking for "dir" can create the temporary folder when
    // no journal is open.
    control.add(QStringLiteral("uploads"), [store](const QJsonObject&, QString*) {
        return QJsonObject{{QStringLiteral("dir"), store->dir()}, {QStringLiteral("uploads"), store->stored()}};
    });
}

} // namespace SimCloudRoutes
