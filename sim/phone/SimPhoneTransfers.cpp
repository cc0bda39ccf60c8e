/*
 * Serves the phone's transfer endpoints: downloads with resume checks, thumbnails, resumable
 * uploads into storage folders, and the photo-backup exchange with another device. A download
 * compares the client's checksum with a sampled MD5 (checksumV1) to decide where to resume, then
 * streams the file in pieces. An upload is written to a ".part" file in a staging folder under the
 * storage root, keyed by upload id, and is moved into place only after its last byte arrives and
 * its checksum matches. The fault switches, staged and finished uploads, backup sessions and
 * received photo ids are shared under m_mutex. Each upload key also has its own mutex from
 * lockFor, so a resume query waits while a body for that key is still being read.
 */
#include "SimPhoneTransfers.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>

#include <httplib.h>

#include "SimHttpService.h"
#include "SimJournal.h"
#include "SimJson.h"
#include "SimPhoneStorage.h"

namespace {

// Downloads write at most this many bytes to the sink per provider call.
constexpr qint64 kPieceBytes = 64 * 1024;
// Longest edge of a thumbnail, in pixels.
constexpr int kThumbnailEdge = 200;
// Upper limit for the "stallMs" switch: two minutes.
constexpr int kMaxStallMs = 120000;
const char* const kOctets = "application/octet-stream";

// Hashes to upper-case hex. checksumV1 nests this call, so its outer rounds hash hex text, not raw
// digests.
QByteArray md5Upper(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex().toUpper();
}

// A bad request gets kCodeBadRequest with HTTP 400.
void badRequest(httplib::Response& response, const QString& message)
{
    SimHttp::replyError(response, SimPhoneTransfers::kCodeBadRequest, message, 400);
}

// Gives nothing when the header is missing or is not a whole number after trimming ("12abc"
// fails); a sign is accepted.
std::optional<qint64> headerInt64(const httplib::Request& request, const char* name)
{
    if (!request.has_header(name))
        return std::nullopt;
    bool ok = false;
    const qint64 value = QString::fromStdString(request.get_header_value(name)).trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// Malformed Base64 fails instead of half-decoding, and the decoded bytes must be valid UTF-8, so
// names outside ASCII reach the handlers as whole text or not at all.
std::optional<QString> headerBase64(const httplib::Request& request, const char* name)
{
    if (!request.has_header(name))
        return std::nullopt;
    const QByteArray::FromBase64Result decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(request.get_header_value(name)), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || !SimJson::isValidUtf8(*decoded))
        return std::nullopt;
    return QString::fromUtf8(*decoded);
}

// One name, no folder: what a file may be called on this phone.
bool isPlainName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

// Turns any key, slashes included, into 40 hex characters. The same key always gives the same
// staging file name, and resuming an upload depends on that.
QString keyName(const QString& key)
{
    return QString::fromLatin1(QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Sha1).toHex());
}

} // namespace

// The staging folder sits directly under the root, beside the category folders and not inside any
// of them, so no phone path resolves into it. The stopping flag is read during every wait in this
// class.
SimPhoneTransfers::SimPhoneTransfers(SimJournal* journal, SimPhoneStorage* storage,
                                     const std::atomic<bool>* stopping)
    : m_journal(journal), m_storage(storage), m_stopping(stopping),
      m_stagingDir(storage->root() + QStringLiteral("/.staging"))
{
}

// For files of at most 500 bytes, samples is the MD5 of the whole content. Larger files are
// sampled as five 100-byte reads at fifths of the size (for 1000 bytes: offsets 0, 200, 400, 600,
// 800). The result is MD5(MD5(label + "-" + size) + samples). The same bytes under another name
// therefore give another checksum. An unreadable file gives an empty string.
QString SimPhoneTransfers::checksumV1(const QString& path, const QString& name)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const qint64 size = file.size();
    const QString label = name.isEmpty() ? QFileInfo(path).fileName() : name;
    QByteArray samples;
    if (size <= 500) {
        samples = md5Upper(file.readAll());
    } else {
        for (qint64 i = 0; i < 5; ++i) {
            file.seek(i * (size / 5));
            samples += md5Upper(file.read(100));
        }
    }
    return QString::fromLatin1(md5Upper(md5Upper((label + QStringLiteral("-%1").arg(size)).toUtf8()) + samples));
}

bool SimPhoneTransfers::setSwitches(const QJsonObject& args, QString* error)
{
    // Every switch is collected into a fresh Switches and committed only after all of them pass
    // validation, so a rejected call leaves the current switches as they were. Keys left out take
    // a fresh Switches' values, not the current ones.
    Switches next;
    // An absent key leaves *out untouched. A present one must be an integer no smaller than
    // minimum.
    const auto int64Arg = [&](const char* key, qint64* out, qint64 minimum) {
        const QJsonValue value = args.value(QLatin1String(key));
        if (value.isUndefined())
            return true;
        const std::optional<qint64> number = SimJson::int64Value(value);
        if (!number || *number < minimum) {
            *error = QStringLiteral("\"%1\" must be an integer of at least %2").arg(QLatin1String(key)).arg(minimum);
            return false;
        }
        *out = *number;
        return true;
    };
    qint64 stallMs = 0;
    qint64 status = 0;
    // Allowing offsetShift down to LLONG_MIN / 2 permits negative shifts while keeping the sum
    // with a non-negative haveRead in serveFile above LLONG_MIN.
    if (!int64Arg("cutAfterBytes", &next.cutAfterBytes, 0) || !int64Arg("stallAfterBytes", &next.stallAfterBytes, 0) ||
        !int64Arg("stallMs", &stallMs, 0) || !int64Arg("offsetShift", &next.offsetShift, LLONG_MIN / 2) ||
        !int64Arg("bytesPerSecond", &next.bytesPerSecond, 0) || !int64Arg("status", &status, 0))
        return false;
    // A status of 0 turns the forced reply off; any other value must lie within 100..599. For
    // example, "stallMs": 150000 is rejected.
    if (stallMs > kMaxStallMs || (status != 0 && (status < 100 || status > 599))) {
        *error = QStringLiteral("\"stallMs\" must be 0..%1 and \"status\" an HTTP status").arg(kMaxStallMs);
        return false;
    }
    next.stallMs = int(stallMs);
    next.status = int(status);
    // When present, these must be JSON booleans; the string "true" is refused.
    for (const char* key : {"omitLength", "zeroLength"}) {
        const QJsonValue value = args.value(QLatin1String(key));
        if (!value.isUndefined() && !value.isBool()) {
            *error = QStringLiteral("\"%1\" must be a boolean").arg(QLatin1String(key));
            return false;
        }
    }
    next.omitLength = args.value(QStringLiteral("omitLength")).toBool();
    // Names of resume headers ("valid", "offset", "csVersion", "checksum") that downloads leave
    // out. Anything that is not an array gives no names, and non-string entries become empty names
    // that match no header.
    for (const QJsonValue& name : args.value(QStringLiteral("omitHeaders")).toArray())
        next.omitHeaders.insert(name.toString().toStdString());
    next.zeroLength = args.value(QStringLiteral("zeroLength")).toBool();
    // The album listing defaults to "objects".
    const QString form = args.value(QStringLiteral("albumListForm")).toString(QStringLiteral("objects"));
    if (form != QLatin1String("objects") && form != QLatin1String("ids")) {
        *error = QStringLiteral("\"albumListForm\" must be \"objects\" or \"ids\"");
        return false;
    }
    next.albumIds = form == QLatin1String("ids");
    // Validation touches only locals, so the lock is taken just for the swap.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_switches = next;
    return true;
}

// Drops all staged and finished uploads and all backup sessions and received photo ids, then
// deletes the staging folder. The lock is held while deleting, and receive creates the folder
// under the same lock, so the two cannot interleave. The per-key locks and the photo path cache
// are kept.
void SimPhoneTransfers::reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_switches = Switches();
    m_staged.clear();
    m_finished.clear();
    m_sessions.clear();
    m_received.clear();
    QDir(m_stagingDir).removeRecursively();
}

QJsonObject SimPhoneTransfers::status() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonArray staged;
    for (const auto& [key, entry] : m_staged) {
        // "held" is the size of the part file on disk right now, not a recorded count.
        staged.append(QJsonObject{{QStringLiteral("key"), key},
                                  {QStringLiteral("name"), entry.name},
                                  {QStringLiteral("size"), entry.size},
                                  {QStringLiteral("held"), QFileInfo(entry.partPath).size()}});
    }
    return QJsonObject{
        {QStringLiteral("transfer"),
         QJsonObject{{QStringLiteral("cutAfterBytes"), m_switches.cutAfterBytes},
                     {QStringLiteral("stallAfterBytes"), m_switches.stallAfterBytes},
                     {QStringLiteral("stallMs"), m_switches.stallMs},
                     {QStringLiteral("offsetShift"), m_switches.offsetShift},
                     {QStringLiteral("omitLength"), m_switches.omitLength},
                     {QStringLiteral("zeroLength"), m_switches.zeroLength},
                     {QStringLiteral("status"), m_switches.status},
                     {QStringLiteral("bytesPerSecond"), m_switches.bytesPerSecond},
                     {QStringLiteral("omitHeaders"), int(m_switches.omitHeaders.size())},
                     {QStringLiteral("albumListForm"), m_switches.albumIds ? QStringLiteral("ids")
                                                                           : QStringLiteral("objects")}}},
        {QStringLiteral("staged"), staged},
    };
}

// Each request works from one copy of the switches, so changing them in the middle of a transfer
// does not affect it.
SimPhoneTransfers::Switches SimPhoneTransfers::switches() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_switches;
}

// A key's mutex is created on first use and stays in the map from then on. Callers hold it through
// the shared_ptr.
std::shared_ptr<std::mutex> SimPhoneTransfers::lockFor(const QString& key)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::shared_ptr<std::mutex>& entry = m_locks[key];
    if (!entry)
        entry = std::make_shared<std::mutex>();
    return entry;
}

// Sleeps in steps of at most 20 ms and checks the stopping flag before each step. It returns false
// as soon as stopping is set, so throttled or stalled transfers end promptly on shutdown. A wait
// of 0 or less returns true at once.
bool SimPhoneTransfers::sleepUnlessStopping(int ms) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (*m_stopping)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, ms)));
    }
    return true;
}

// Downloads.

void SimPhoneTransfers::serveFile(const QString& path, const QString& name, const QJsonObject& body,
                                  httplib::Response& response)
{
    // Every download, file or photo, needs the client's held byte count together with the checksum
    // and version it got with them.
    const std::optional<qint64> haveRead = SimJson::int64Value(body.value(QStringLiteral("haveRead")));
    const std::optional<QString> checksum = SimJson::stringValue(body.value(QStringLiteral("checksum")));
    const std::optional<int> csVersion = SimJson::intValue(body.value(QStringLiteral("csVersion")));
    if (!haveRead || !checksum || !csVersion) {
        badRequest(response, QStringLiteral("\"haveRead\" (int), \"checksum\" (string) and \"csVersion\" (int) are required"));
        return;
    }
    const Switches faults = switches();
    // A forced status replies with a server error page and no resume headers, like a failing
    // server.
    if (faults.status != 0) {
        response.status = faults.status;
        response.set_content("<html><body>Internal Server Error</body></html>", "text/html");
        return;
    }
    const qint64 size = QFileInfo(path).size();
    const QString own = checksumV1(path, name);
    // The held bytes continue this file only if the client's checksum still names it.
    const bool valid = *csVersion == 1 && *checksum == own && *haveRead >= 0 && *haveRead <= size;
    // Example: size 1000, a valid haveRead of 400 and a shift of -100 start at 300. A shift of
    // +5000 is clamped to 1000, which leaves nothing to send. An invalid claim starts from 0 plus
    // the shift.
    const qint64 start = std::clamp<qint64>((valid ? *haveRead : 0) + faults.offsetShift, 0, size);
    response.status = 200;
    // "checksum" always carries the file's current checksum, so the client can send it back when
    // it resumes. "valid" tells the client whether its held bytes were kept.
    const std::map<std::string, std::string> resume{{"valid", valid ? "1" : "0"},
                                                    {"offset", std::to_string(start)},
                                                    {"csVersion", "1"},
                                                    {"checksum", own.toStdString()}};
    for (const auto& [name, value] : resume) {
        if (faults.omitHeaders.count(name) == 0)
            response.set_header(name.c_str(), value);
    }
    const qint64 length = size - start;
    // An empty or forced-empty body gets an explicit Content-Length of 0 and no content provider.
    if (faults.zeroLength || length == 0) {
        response.set_header("Content-Length", "0");
        return;
    }
    // The provider lambda may be copied. Holding the file, start time and stall flag through
    // shared_ptr keeps all copies on one file position, one clock and one stall.
    auto file = std::make_shared<QFile>(path);
    if (!file->open(QIODevice::ReadOnly) || !file->seek(start)) {
        SimHttp::replyError(response, kCodeStorageFailed, QStringLiteral("cannot read the file"), 500);
        return;
    }
    const auto begun = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    const auto stalled = std::make_shared<bool>(false);
    // One piece per call, from where the last one ended.
    auto piece = [this, file, faults, length, begun, stalled](size_t offset, httplib::DataSink& sink) {
        const qint64 sent = qint64(offset);
        // With a chunked body the stream ends only on sink.done(). With a fixed length, the server
        // stops asking once length bytes are out.
        if (sent >= length) {
            if (faults.omitLength)
                sink.done();
            return true;
        }
        if (faults.stallAfterBytes >= 0 && sent >= faults.stallAfterBytes && !*stalled) {
            *stalled = true;
            if (!sleepUnlessStopping(faults.stallMs))
                return false;
        }
        if (faults.cutAfterBytes >= 0 && sent >= faults.cutAfterBytes)
            return false; // the connection drops
        qint64 want = std::min(kPieceBytes, length - sent);
        if (faults.cutAfterBytes >= 0)
            want = std::min(want, faults.cutAfterBytes - sent);
        if (faults.stallAfterBytes >= 0 && !*stalled)
            want = std::min(want, std::max<qint64>(1, faults.stallAfterBytes - sent));
        if (faults.bytesPerSecond > 0) {
            // Pieces are at most a twentieth of the rate; 100000 B/s gives 5000-byte pieces. Each
            // piece waits until its start time: 50000 bytes sent at 100000 B/s are due 0.5 s after
            // the start. The extra millisecond offsets the truncation to whole milliseconds.
            want = std::min(want, std::max<qint64>(1, faults.bytesPerSecond / 20));
            const auto due = *begun + std::chrono::microseconds(sent * 1000000 / faults.bytesPerSecond);
            const auto now = std::chrono::steady_clock::now();
            if (due > now && !sleepUnlessStopping(int(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()) + 1))
                return false;
        }
        QByteArray data(int(want), Qt::Uninitialized);
        // Reads from the file's current position, not from offset, so each call must continue
        // where the previous one stopped writing.
        const qint64 got = file->read(data.data(), want);
        // A file that became shorter after its size was taken ends the response.
        if (got <= 0)
            return false;
        return sink.write(data.constData(), size_t(got));
    };
    // omitLength sends a chunked body with no Content-Length.
    if (faults.omitLength)
        response.set_chunked_content_provider(kOctets, piece);
    else
        response.set_content_provider(size_t(length), kOctets,
                                      [piece](size_t offset, size_t, httplib::DataSink& sink) {
                                          return piece(offset, sink);
                                      });
}

void SimPhoneTransfers::serveThumbnail(const QString& path, httplib::Response& response)
{
    // The forced status applies to thumbnails too.
    const Switches faults = switches();
    if (faults.status != 0) {
        response.status = faults.status;
        response.set_content("<html><body>Internal Server Error</body></html>", "text/html");
        return;
    }
    QImageReader reader(path);
    QImage image = reader.read();
    if (image.isNull()) {
        SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no picture to make a thumbnail of"), 404);
        return;
    }
    // Only pictures larger than the edge are scaled, keeping their aspect ratio: 4000x3000 becomes
    // 200x150. Every thumbnail is re-encoded as JPEG at quality 85.
    if (image.width() > kThumbnailEdge || image.height() > kThumbnailEdge)
        image = image.scaled(kThumbnailEdge, kThumbnailEdge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    response.status = 200;
    response.set_content(bytes.toStdString(), "image/jpeg");
}

void SimPhoneTransfers::getFile(const QJsonObject& body, httplib::Response& response)
{
    // Album photos are found by "fileId", other categories by phone path through resolve. An
    // unknown category gets 400, any other refused path 403, and a missing target or a folder 404.
    // The name passed on feeds the checksum.
    const std::optional<int> category = SimJson::intValue(body.value(QStringLiteral("category")));
    if (!category) {
        badRequest(response, QStringLiteral("\"category\" (int) is required"));
        return;
    }
    QString path;
    QString name;
    if (*category == SimPhoneStorage::kAlbumCategory) {
        const std::optional<QString> id = SimJson::stringValue(body.value(QStringLiteral("fileId")));
        if (!id) {
            badRequest(response, QStringLiteral("\"fileId\" (string) is required for the album category"));
            return;
        }
        const std::optional<QString> found = photoPath(*id, &name);
        if (!found) {
            SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no such photo"), 404);
            return;
        }
        path = *found;
    } else {
        const std::optional<QString> phonePath = SimJson::stringValue(body.value(QStringLiteral("path")));
        if (!phonePath) {
            badRequest(response, QStringLiteral("\"path\" (string) is required"));
            return;
        }
        SimPhoneStorage::PathError error;
        path = m_storage->resolve(*category, *phonePath, &error);
        if (error == SimPhoneStorage::PathError::UnknownCategory) {
            badRequest(response, QStringLiteral("no category %1").arg(*category));
            return;
        }
        if (error != SimPhoneStorage::PathError::None) {
            SimHttp::replyError(response, kCodePathRefused, QStringLiteral("path refused"), 403);
            return;
        }
        name = QFileInfo(path).fileName();
    }
    if (!QFileInfo(path).isFile()) {
        SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no such file"), 404);
        return;
    }
    serveFile(path, name, body, response);
}

void SimPhoneTransfers::getThumbnail(const QJsonObject& body, httplib::Response& response)
{
    // Unlike getFile, every refused path gets HTTP 400, with the code chosen by the kind of
    // refusal. Nothing checks for a regular file here: a missing target or one that is not a
    // picture ends as the 404 from serveThumbnail.
    const std::optional<int> category = SimJson::intValue(body.value(QStringLiteral("category")));
    if (!category) {
        badRequest(response, QStringLiteral("\"category\" (int) is required"));
        return;
    }
    QString path;
    if (*category == SimPhoneStorage::kAlbumCategory) {
        const std::optional<QString> id = SimJson::stringValue(body.value(QStringLiteral("fileId")));
        const std::optional<QString> found = id ? photoPath(*id, nullptr) : std::nullopt;
        if (!id) {
            badRequest(response, QStringLiteral("\"fileId\" (string) is required for the album category"));
            return;
        }
        if (!found) {
            SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no such photo"), 404);
            return;
        }
        path = *found;
    } else {
        const std::optional<QString> phonePath = SimJson::stringValue(body.value(QStringLiteral("path")));
        if (!phonePath) {
            badRequest(response, QStringLiteral("\"path\" (string) is required"));
            return;
        }
        SimPhoneStorage::PathError error;
        path = m_storage->resolve(*category, *phonePath, &error);
        if (error != SimPhoneStorage::PathError::None) {
            SimHttp::replyError(response, error == SimPhoneStorage::PathError::UnknownCategory ? kCodeBadRequest
                                                                                             : kCodePathRefused,
                                QStringLiteral("path refused"), 400);
            return;
        }
    }
    serveThumbnail(path, response);
}

std::optional<QString> SimPhoneTransfers::photoPath(const QString& id, QString* name) const
{
    // An id stands for its album's title and the file's name, so a file found once is the
    // photo as long as it is there: a library of thousands is walked again only when an id
    // is new or its file went away, not for every download.
    const auto known = [&]() -> std::optional<QString> {
        // A cached path counts only while a regular file is still there.
        const auto found = m_photoPaths.find(id);
        if (found == m_photoPaths.end() || !QFileInfo(found->second).isFile())
            return std::nullopt;
        if (name)
            *name = QFileInfo(found->second).fileName();
        return found->second;
    };
    // A lock separate from m_mutex, so a slow walk of the library does not hold up upload
    // bookkeeping.
    std::lock_guard<std::mutex> lock(m_photoMutex);
    if (const std::optional<QString> path = known())
        return path;
    // The cache is rebuilt from scratch, so photos deleted from disk drop out. Every unknown id
    // costs a full walk of every album.
    m_photoPaths.clear();
    for (const SimPhoneStorage::Album& album : m_storage->albums()) {
        for (const SimPhoneStorage::Photo& photo : m_storage->photos(album))
            m_photoPaths[photo.id] = photo.file.absoluteFilePath();
    }
    return known();
}

// Uploads.

void SimPhoneTransfers::answerHeld(const QString& key, httplib::Response& response, const QString& folder,
                                   const QString& name)
{
    // Reports how much of an upload the phone holds: the part file's size and checksum while it is
    // staged, the full size once it has finished, or 0 with an empty checksum when the key is
    // unknown.
    const std::shared_ptr<std::mutex> uploadLock = lockFor(key);
    // Waits for a request of this upload that is still being received.
    std::lock_guard<std::mutex> held(*uploadLock);
    // Takes the upload lock before m_mutex, the same order receive uses, so the two cannot
    // deadlock.
    std::lock_guard<std::mutex> lock(m_mutex);
    QJsonObject answer{{QStringLiteral("code"), 0},
                       {QStringLiteral("checksum"), QString()},
                       {QStringLiteral("csVersion"), 1},
                       {QStringLiteral("haveRead"), 0}};
    auto staged = m_staged.find(key);
    const auto finished = m_finished.find(key);
    // Another file's upload under the same id is not this one's.
    if (staged != m_staged.end() && !folder.isEmpty() &&
        (staged->second.target != folder || staged->second.name != name))
        staged = m_staged.end();
    // Photo queries pass no folder, so a photo's staged entry is matched by key alone. A finished
    // entry is reported without comparing folder or name.
    if (staged != m_staged.end()) {
        answer.insert(QStringLiteral("checksum"), staged->second.checksum);
        answer.insert(QStringLiteral("csVersion"), staged->second.csVersion);
        // The size is read from disk at the moment of asking, so it includes every byte the last
        // request wrote.
        answer.insert(QStringLiteral("haveRead"), QFileInfo(staged->second.partPath).size());
    } else if (finished != m_finished.end()) {
        answer.insert(QStringLiteral("checksum"), finished->second.checksum);
        answer.insert(QStringLiteral("csVersion"), finished->second.csVersion);
        answer.insert(QStringLiteral("haveRead"), finished->second.size);
    }
    SimHttp::replyJson(response, answer);
}

void SimPhoneTransfers::askChecksum(const QJsonObject& body, httplib::Response& response)
{
    const std::optional<QString> name = SimJson::stringValue(body.value(QStringLiteral("name")));
    const std::optional<int> category = SimJson::intValue(body.value(QStringLiteral("category")));
    const std::optional<QString> folder = SimJson::stringValue(body.value(QStringLiteral("path")));
    const std::optional<QString> uploadFid = SimJson::stringValue(body.value(QStringLiteral("uploadFid")));
    // Builds the key "file:" plus uploadFid, the same key uploadFile builds, so the answer
    // describes that upload.
    if (body.value(QStringLiteral("cmd")).toString() != QLatin1String("askChecksum") || !name || !category ||
        !folder || !uploadFid || uploadFid->isEmpty()) {
        badRequest(response, QStringLiteral("\"cmd\": \"askChecksum\" with \"name\", \"category\", \"path\" and "
                                            "\"uploadFid\" is required"));
        return;
    }
    SimPhoneStorage::PathError error;
    const QString local = m_storage->resolve(*category, *folder, &error);
    // The folder is resolved and made absolute to compare with the staged target, which receive
    // stores the same way. A non-plain name is refused here, because a plain one is the only kind
    // an upload can have staged.
    if (error != SimPhoneStorage::PathError::None || !isPlainName(*name)) {
        SimHttp::replyError(response, error == SimPhoneStorage::PathError::UnknownCategory ? kCodeBadRequest
                                                                                         : kCodePathRefused,
                            QStringLiteral("path refused"));
        return;
    }
    answerHeld(QStringLiteral("file:") + *uploadFid, response, QDir(local).absolutePath(), *name);
}

void SimPhoneTransfers::receive(const httplib::Request& request, httplib::Response& response,
                                const httplib::ContentReader& reader, const UploadRequest& upload)
{
    // File and photo uploads share this path. One request carries the bytes from upload.offset on;
    // the file is put in place by the request that completes it.
    if (!request.is_multipart_form_data()) {
        badRequest(response, QStringLiteral("a multipart/form-data body is required"));
        return;
    }
    // The offset must lie within 0..size. Offset equal to size is allowed, and a 0-byte file is
    // sent as size 0, offset 0.
    if (upload.size < 0 || upload.offset < 0 || upload.offset > upload.size) {
        badRequest(response, QStringLiteral("\"offset\" must lie within \"size\""));
        return;
    }
    if (upload.csVersion != 1) {
        SimHttp::replyError(response, kCodeBadRequest, QStringLiteral("only checksum version 1 is known"));
        return;
    }
    // The key's lock is held for the whole body, so a second request or a resume query for the
    // same upload waits until this one ends.
    const std::shared_ptr<std::mutex> uploadLock = lockFor(upload.key);
    std::lock_guard<std::mutex> receiving(*uploadLock);
    Staged staged;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_staged.find(upload.key);
        // A resume needs a staged entry with the same checksum, version and size, and may start at
        // or before the bytes held. Starting earlier rewrites the tail: with 5000 held and offset
        // 3000, the part is cut back to 3000.
        const bool continues = found != m_staged.end() && found->second.checksum == upload.checksum &&
                               found->second.csVersion == upload.csVersion && found->second.size == upload.size &&
                               upload.offset <= QFileInfo(found->second.partPath).size();
        // Offset 0 always starts over. Any other offset needs both the resume flag and an entry it
        // continues.
        if (upload.offset > 0 && (!upload.resume || !continues)) {
            SimHttp::replyError(response, kCodeResumeRefused,
                                QStringLiteral("nothing staged that this offset continues"));
            return;
        }
        if (upload.offset > 0) {
            // A copy, so the entry can still be used after m_mutex is released.
            staged = found->second;
        } else {
            // Starting over replaces any staged entry and forgets a finished one under this key.
            // The part file's name depends only on the key, so an old part is reused and truncated
            // to 0 by the resize below. The fresh entry has no name yet, so any plain file name is
            // accepted.
            QDir().mkpath(m_stagingDir);
            staged.partPath = m_stagingDir + QLatin1Char('/') + keyName(upload.key) + QStringLiteral(".part");
            staged.checksum = upload.checksum;
            staged.csVersion = upload.csVersion;
            staged.size = upload.size;
            staged.target = QDir(upload.folder).absolutePath();
            m_staged[upload.key] = staged;
            m_finished.erase(upload.key);
        }
    }
    QFile part(staged.partPath);
    // Resizing drops bytes past the offset, and the seek makes writing continue right there.
    if (!part.open(QIODevice::ReadWrite) || !part.resize(upload.offset) || !part.seek(upload.offset)) {
        SimHttp::replyError(response, kCodeStorageFailed, QStringLiteral("cannot stage the upload"));
        return;
    }
    const Switches faults = switches();
    QString partName;
    bool inFile = false;
    bool refused = false;
    qint64 received = 0;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    const auto begun = std::chrono::steady_clock::now();
    const bool ok = reader(
        [&](const httplib::MultipartFormData& header) {
            // The first part with a file name is the file; any other part is read and dropped.
            inFile = partName.isEmpty() && !header.filename.empty();
            if (inFile) {
                partName = QString::fromStdString(header.filename);
                // A resumed upload must carry the file name staged before. A mismatch or a name
                // that is not plain refuses the request, and the refusal discards what was staged.
                if (!isPlainName(partName) || (!staged.name.isEmpty() && staged.name != partName)) {
                    refused = true;
                    return false;
                }
                std::lock_guard<std::mutex> lock(m_mutex);
                // Written into the map, not into the local copy, so a later resume or resume query
                // sees the name even if this body breaks off.
                m_staged[upload.key].name = partName;
            }
            return true;
        },
        [&](const char* data, size_t length) {
            if (!inFile)
                return true;
            qint64 count = qint64(length);
            // The cut counts bytes of this request only. With 1000 and a first chunk of 4096, 1000
            // bytes are written and reading stops.
            if (faults.cutAfterBytes >= 0 && received + count > faults.cutAfterBytes)
                count = faults.cutAfterBytes - received;
            // Bytes past the announced size refuse the whole upload.
            if (upload.offset + received + count > upload.size) {
                refused = true;
                return false;
            }
            if (count > 0 && part.write(data, count) != count)
                return false;
            // The digest covers exactly the bytes written, so the journal can be compared with
            // what the client sent.
            digest.addData(data, int(count));
            received += count;
            // Returning false ends reading, and the reader then reports failure.
            if (count < qint64(length))
                return false; // the connection drops here
            // The rate counts from this request's start: 50000 bytes at 100000 B/s are due at 0.5
            // s. A sleep cut short by stopping does not stop the reading.
            if (faults.bytesPerSecond > 0) {
                const auto due = begun + std::chrono::microseconds(received * 1000000 / faults.bytesPerSecond);
                const auto now = std::chrono::steady_clock::now();
                if (due > now)
                    sleepUnlessStopping(int(std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count()));
            }
            return true;
        });
    part.close();
    // Measured after closing, so the size includes everything written.
    const qint64 held = QFileInfo(staged.partPath).size();
    // Every attempt is journaled. "complete" means the body was read to its end without refusal,
    // even when more bytes are still to come.
    if (m_journal) {
        m_journal->append(QJsonObject{{QStringLiteral("transport"), QStringLiteral("event")},
                                      {QStringLiteral("event"), QStringLiteral("uploadReceived")},
                                      {QStringLiteral("key"), upload.key},
                                      {QStringLiteral("offset"), upload.offset},
                                      {QStringLiteral("received"), received},
                                      {QStringLiteral("receivedSha256"), QString::fromLatin1(digest.result().toHex())},
                                      {QStringLiteral("held"), held},
                                      {QStringLiteral("size"), upload.size},
                                      {QStringLiteral("complete"), bool(ok && !refused)}});
    }
    if (refused) {
        // A part that does not fit the announced file is dropped with what was staged.
        std::lock_guard<std::mutex> lock(m_mutex);
        QFile::remove(staged.partPath);
        m_staged.erase(upload.key);
        SimHttp::replyError(response, kCodeBadRequest, QStringLiteral("the body does not fit the announced file"));
        return;
    }
    // A broken body, or one without a file part, keeps its bytes staged, so a resume can continue
    // from what arrived.
    if (!ok || partName.isEmpty()) {
        // What arrived stays staged for the next attempt.
        SimHttp::replyError(response, kCodeBadRequest, QStringLiteral("the body ended early"), 400);
        return;
    }
    // A partial piece still answers code 0; the client continues with another request at the held
    // offset.
    if (held < upload.size) {
        SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}});
        return;
    }
    // The last byte is in: the file must be the one announced before it is put in place.
    const bool matches = checksumV1(staged.partPath, partName) == upload.checksum;
    QString target;
    // Photo uploads carry no folder; they go to the album folder named by the backup session,
    // which is created if missing.
    if (!upload.folder.isEmpty()) {
        target = QDir(upload.folder).filePath(partName);
    } else {
        const QString albumDir = m_storage->albumsDir() + QLatin1Char('/') + upload.album;
        QDir().mkpath(albumDir);
        target = QDir(albumDir).filePath(partName);
    }
    // Holding m_mutex for the move means a query never sees the upload both staged and finished,
    // or neither.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_staged.erase(upload.key);
    if (!matches) {
        QFile::remove(staged.partPath);
        SimHttp::replyError(response, kCodeChecksumMismatch, QStringLiteral("the file does not match its checksum"));
        return;
    }
    // A folder in the way fails. An existing file is replaced. The part is moved into place, and
    // on any failure it is deleted.
    if (QFileInfo(target).isDir() || (QFileInfo::exists(target) && !QFile::remove(target)) ||
        !QFile::rename(staged.partPath, target)) {
        QFile::remove(staged.partPath);
        SimHttp::replyError(response, kCodeStorageFailed, QStringLiteral("cannot store the file"));
        return;
    }
    // This record lets a resume query report the full size and lets uploadPhoto mark the photo as
    // received.
    m_finished[upload.key] = Finished{upload.checksum, upload.csVersion, upload.size};
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}});
}

void SimPhoneTransfers::uploadFile(const httplib::Request& request, httplib::Response& response,
                                   const httplib::ContentReader& reader)
{
    // All parameters come as headers, because the body is the multipart file. "path" is Base64
    // UTF-8, and "category" must fit an int.
    const std::optional<qint64> category = headerInt64(request, "category");
    const std::optional<QString> folder = headerBase64(request, "path");
    const std::optional<qint64> size = headerInt64(request, "size");
    const std::optional<qint64> offset = headerInt64(request, "offset");
    const std::optional<qint64> valid = headerInt64(request, "valid");
    const std::optional<qint64> csVersion = headerInt64(request, "csVersion");
    const QString uploadFid = QString::fromStdString(request.get_header_value("uploadFid"));
    if (!category || !folder || !size || !offset || !valid || !csVersion || !request.has_header("checksum") ||
        uploadFid.isEmpty() || *category < 0 || *category > INT_MAX) {
        badRequest(response, QStringLiteral("the headers \"category\", \"path\" (Base64), \"size\", \"offset\", "
                                            "\"checksum\", \"valid\", \"csVersion\" and \"uploadFid\" are required"));
        return;
    }
    SimPhoneStorage::PathError error;
    const QString local = m_storage->resolve(int(*category), *folder, &error);
    if (error == SimPhoneStorage::PathError::UnknownCategory) {
        badRequest(response, QStringLiteral("no category %1").arg(*category));
        return;
    }
    if (error != SimPhoneStorage::PathError::None) {
        SimHttp::replyError(response, kCodePathRefused, QStringLiteral("path refused"));
        return;
    }
    // The folder must already exist; resolve alone accepts targets that do not exist.
    if (!QFileInfo(local).isDir()) {
        SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no such folder"));
        return;
    }
    UploadRequest upload;
    // The "file:" prefix keeps these keys apart from "photo:" keys.
    upload.key = QStringLiteral("file:") + uploadFid;
    upload.size = *size;
    upload.offset = *offset;
    upload.checksum = QString::fromStdString(request.get_header_value("checksum"));
    upload.csVersion = int(*csVersion);
    // Only "valid" equal to 1 allows a resume; any other value accepts offset 0 only.
    upload.resume = *valid == 1;
    upload.folder = local;
    receive(request, response, reader, upload);
}

// Photo backup.

void SimPhoneTransfers::getAllPhotos(httplib::Response& response)
{
    // With "ids", albums list bare photo ids, and a top-level "files" holds each photo's full
    // entry with its size. With "objects", albums carry the entries themselves, without size.
    const bool ids = switches().albumIds;
    QJsonArray collections;
    QJsonArray allFiles;
    for (const SimPhoneStorage::Album& album : m_storage->albums()) {
        QJsonArray files;
        for (const SimPhoneStorage::Photo& photo : m_storage->photos(album)) {
            const QJsonObject entry{{QStringLiteral("fileId"), photo.id},
                                    {QStringLiteral("name"), photo.file.fileName()},
                                    {QStringLiteral("lastTime"), SimPhoneStorage::lastTime(photo.file)}};
            if (ids) {
                files.append(photo.id);
                QJsonObject full = entry;
                full.insert(QStringLiteral("size"), photo.file.size());
                allFiles.append(full);
            } else {
                files.append(entry);
            }
        }
        // An album is listed under its hashed id with type 0.
        collections.append(QJsonObject{{QStringLiteral("fileId"), album.id},
                                       {QStringLiteral("title"), album.title},
                                       {QStringLiteral("type"), 0},
                                       {QStringLiteral("files"), files}});
    }
    QJsonObject answer{{QStringLiteral("code"), 0}, {QStringLiteral("collections"), collections}};
    if (ids)
        answer.insert(QStringLiteral("files"), allFiles);
    SimHttp::replyJson(response, answer);
}

namespace {

// "fromDeviceId" (string) and "fromDeviceType" (int) name the phone whose photos come.
std::optional<QString> sourceOf(const QJsonObject& body, httplib::Response& response)
{
    // Lower-casing makes keys and sessions for one device match whatever case it uses. uploadPhoto
    // lower-cases its header the same way. The type is only checked to be an integer.
    const std::optional<QString> id = SimJson::stringValue(body.value(QStringLiteral("fromDeviceId")));
    if (!id || id->isEmpty() || !SimJson::intValue(body.value(QStringLiteral("fromDeviceType")))) {
        badRequest(response, QStringLiteral("\"fromDeviceId\" (string) and \"fromDeviceType\" (int) are required"));
        return std::nullopt;
    }
    return id->toLower();
}

bool hasCmd(const QJsonObject& body, const char* cmd, httplib::Response& response)
{
    if (body.value(QStringLiteral("cmd")).toString() == QLatin1String(cmd))
        return true;
    badRequest(response, QStringLiteral("\"cmd\" must be \"%1\"").arg(QLatin1String(cmd)));
    return false;
}

} // namespace

void SimPhoneTransfers::askPhoto(const QJsonObject& body, httplib::Response& response)
{
    if (!hasCmd(body, "askPhoto", response))
        return;
    const std::optional<QString> source = sourceOf(body, response);
    if (!source)
        return;
    const std::optional<QString> fileId = SimJson::stringValue(body.value(QStringLiteral("fileId")));
    if (!fileId || fileId->isEmpty()) {
        badRequest(response, QStringLiteral("\"fileId\" (string) is required"));
        return;
    }
    // Builds the same "photo:<source>/<fileId>" key as uploadPhoto. No folder is given, so the
    // staged entry is matched by key alone.
    answerHeld(QStringLiteral("photo:") + *source + QLatin1Char('/') + *fileId, response);
}

void SimPhoneTransfers::downloadPhoto(const QJsonObject& body, httplib::Response& response)
{
    if (!hasCmd(body, "downloadBackupPhoto", response))
        return;
    const std::optional<QString> fileId = SimJson::stringValue(body.value(QStringLiteral("fileId")));
    if (!fileId) {
        badRequest(response, QStringLiteral("\"fileId\" (string) is required"));
        return;
    }
    QString name;
    const std::optional<QString> path = photoPath(*fileId, &name);
    if (!path) {
        SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no such photo"), 404);
        return;
    }
    // The photo's file name feeds the checksum, as it does for album files in getFile.
    serveFile(*path, name, body, response);
}

void SimPhoneTransfers::downloadPhotoThumbnail(const QJsonObject& body, httplib::Response& response)
{
    if (!hasCmd(body, "downloadBackupPhotoThumbnail", response))
        return;
    const std::optional<QString> fileId = SimJson::stringValue(body.value(QStringLiteral("fileId")));
    if (!fileId) {
        badRequest(response, QStringLiteral("\"fileId\" (string) is required"));
        return;
    }
    const std::optional<QString> path = photoPath(*fileId, nullptr);
    if (!path) {
        SimHttp::replyError(response, kCodeNotFound, QStringLiteral("no such photo"), 404);
        return;
    }
    serveThumbnail(*path, response);
}

void SimPhoneTransfers::skipPhoto(const QJsonObject& body, httplib::Response& response)
{
    if (!hasCmd(body, "skipPhoto", response))
        return;
    const std::optional<QString> source = sourceOf(body, response);
    const std::optional<QString> fileId = SimJson::stringValue(body.value(QStringLiteral("fileId")));
    // The source is checked before the file id, so a request missing both gets the source error.
    if (!source)
        return;
    if (!fileId || fileId->isEmpty()) {
        badRequest(response, QStringLiteral("\"fileId\" (string) is required"));
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Creates an empty session for the source when it has none.
    m_sessions[*source].skipped.insert(*fileId);
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}});
}

void SimPhoneTransfers::transfer(const QJsonObject& body, httplib::Response& response)
{
    if (!hasCmd(body, "transfer", response))
        return;
    const std::optional<QString> source = sourceOf(body, response);
    if (!source)
        return;
    // A new session replaces the source's previous one. Albums whose titles are not plain names
    // are skipped, so their photos get no album and are stored under "Received".
    Session session;
    for (const QJsonValue& value : body.value(QStringLiteral("collections")).toArray()) {
        const QJsonObject album = value.toObject();
        const QString title = album.value(QStringLiteral("title")).toString();
        if (!isPlainName(title))
            continue;
        for (const QJsonValue& id : album.value(QStringLiteral("files")).toArray())
            session.albumOf[id.toString()] = title;
    }
    QJsonArray need;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Creates an empty set for a new source. The reference is used only while the lock is held.
    const std::set<QString>& received = m_received[*source];
    for (const QJsonValue& value : body.value(QStringLiteral("files")).toArray()) {
        const QJsonObject photo = value.toObject();
        const QString id = photo.value(QStringLiteral("fileId")).toString();
        const QString name = photo.value(QStringLiteral("name")).toString();
        // Entries without an id or with a name that is not plain are skipped and never requested.
        // The rest are requested unless an earlier upload from this source finished: with a, b and
        // c offered and a received, "need" holds b and c.
        if (id.isEmpty() || !isPlainName(name))
            continue;
        session.nameOf[id] = name;
        if (received.count(id) == 0)
            need.append(QJsonObject{{QStringLiteral("fileId"), id}, {QStringLiteral("name"), name}});
    }
    m_sessions[*source] = session;
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}, {QStringLiteral("need"), need}});
}

void SimPhoneTransfers::transferEnd(const QJsonObject& body, httplib::Response& response)
{
    if (!hasCmd(body, "transferEnd", response))
        return;
    const std::optional<QString> source = sourceOf(body, response);
    if (!source)
        return;
    // The type must be an integer and is not used further. Ending drops the session but keeps the
    // received ids, so a later transfer still skips those photos.
    if (!SimJson::intValue(body.value(QStringLiteral("type")))) {
        badRequest(response, QStringLiteral("\"type\" (int) is required"));
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions.erase(*source);
    SimHttp::replyJson(response, QJsonObject{{QStringLiteral("code"), 0}});
}

void SimPhoneTransfers::uploadPhoto(const httplib::Request& request, httplib::Response& response,
                                    const httplib::ContentReader& reader)
{
    // The device id header is plain text, lower-cased like sourceOf's. The file id header is
    // Base64.
    const QString source = QString::fromStdString(request.get_header_value("fromDeviceId")).toLower();
    const std::optional<qint64> sourceType = headerInt64(request, "fromDeviceType");
    const std::optional<QString> fileId = headerBase64(request, "fileId");
    const std::optional<qint64> size = headerInt64(request, "size");
    const std::optional<qint64> offset = headerInt64(request, "offset");
    const std::optional<qint64> csVersion = headerInt64(request, "csVersion");
    if (request.get_header_value("cmd") != "uploadBackupPhoto" || source.isEmpty() || !sourceType || !fileId ||
        fileId->isEmpty() || !size || !offset || !csVersion || !request.has_header("checksum")) {
        badRequest(response, QStringLiteral("the headers \"cmd\": \"uploadBackupPhoto\", \"fromDeviceId\", "
                                            "\"fromDeviceType\", \"fileId\" (Base64), \"size\", \"offset\", "
                                            "\"checksum\" and \"csVersion\" are required"));
        return;
    }
    UploadRequest upload;
    upload.key = QStringLiteral("photo:") + source + QLatin1Char('/') + *fileId;
    upload.size = *size;
    upload.offset = *offset;
    upload.checksum = QString::fromStdString(request.get_header_value("checksum"));
    upload.csVersion = int(*csVersion);
    // Photos may always resume; the offset alone, checked against the staged entry, decides.
    upload.resume = true;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // operator[] creates an empty session when the source has none. The album then comes from
        // the session, or is "Received".
        const Session& session = m_sessions[source];
        const auto album = session.albumOf.find(*fileId);
        upload.album = album != session.albumOf.end() ? album->second : QStringLiteral("Received");
    }
    receive(request, response, reader, upload);
    // A partial piece also answers code 0. Only a key with a finished record, which the request
    // that completes the upload writes, marks the photo as received.
    if (response.status == 200 && response.body.find("\"code\":0") != std::string::npos) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_finished.count(upload.key))
            m_received[source].insert(*fileId);
    }
}
