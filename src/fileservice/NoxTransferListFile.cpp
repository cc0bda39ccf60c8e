/*
 * Reads and writes the transfer list as lines of compact JSON, one record per line. load sorts
 * records into finished, download and upload lists and turns any waiting or running record into
 * paused. content and save write the lists back in the order downloads, uploads, finished, with
 * under-way records written as paused at heldBytes. markPaused makes the same change to the
 * records in memory.
 */
#include "NoxTransferListFile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include "NoxFileDownloadInfo.h"
#include "NoxFileUploadInfo.h"
#include "NoxUtils.h"

bool NoxTransferListFile::isUnderWay(const NoxFileConvertInfo* record)
{
    return record->state() == NoxFileConvertInfo::Waiting || record->state() == NoxFileConvertInfo::Transferring;
}

qint64 NoxTransferListFile::heldBytes(const NoxFileConvertInfo* record)
{
    // qobject_cast gives null for anything but a download, so uploads and every other record fall
    // through to convertedSize.
    if (const auto* download = qobject_cast<const NoxFileDownloadInfo*>(record))
        return download->partialSize();
    return record->convertedSize();
}

namespace {

void appendLine(QByteArray& out, const NoxFileConvertInfo* record, bool asPaused)
{
    QJsonObject object = record->toJsonObject();
    // A record whose JSON comes out empty produces no line at all, not a blank one.
    if (object.isEmpty())
        return;
    // Only the written copy changes; the record in memory keeps its state and its byte count.
    if (asPaused && NoxTransferListFile::isUnderWay(record)) {
        object.insert(QStringLiteral("state"), NoxFileConvertInfo::Paused);
        object.insert(QStringLiteral("haveRead"), double(NoxTransferListFile::heldBytes(record)));
    }
    out += QJsonDocument(object).toJson(QJsonDocument::Compact);
    out += '\n';
}

} // namespace

QString NoxTransferListFile::defaultPath()
{
    return NoxUtils::dataDir() + QLatin1Char('/') + QLatin1String(kFileName);
}

NoxTransferListFile::Lists NoxTransferListFile::load(const QString& path, const std::function<int()>& nextTaskId)
{
    Lists lists;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lists;
    while (!file.atEnd()) {
        // Trimming keeps the trailing newline, a carriage return or stray spaces away from the
        // parser.
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty())
            continue;
        // nextTaskId is called once for every non-empty line, including lines that then fail to
        // parse, so the ids handed out can skip numbers.
        NoxFileConvertInfo* record = NoxFileConvertInfo::fromJson(QString::fromUtf8(line), nextTaskId());
        if (!record)
            continue;
        if (record->state() == NoxFileConvertInfo::Finished) {
            lists.finished.append(record);
            continue;
        }
        // Nothing runs before the operator starts it again; a paused download continues from
        // the bytes its partial file really holds, whatever the list said when it was written.
        if (isUnderWay(record))
            record->setState(NoxFileConvertInfo::Paused);
        if (auto* download = qobject_cast<NoxFileDownloadInfo*>(record)) {
            // For example, a list that said 8 MB received while the partial file holds 6 MB
            // resumes at 6 MB. A paused download with no partial file restarts at 0.
            if (download->state() == NoxFileConvertInfo::Paused)
                download->setHaveRead(download->partialSize());
            lists.downloads.append(download);
        } else if (auto* upload = qobject_cast<NoxFileUploadInfo*>(record)) {
            lists.uploads.append(upload);
        } else {
            // A record that is neither a download nor an upload and is not finished has no list to
            // go into, so it is deleted here.
            delete record;
        }
    }
    return lists;
}

QByteArray NoxTransferListFile::content(const Lists& lists)
{
    QByteArray out;
    for (const NoxFileDownloadInfo* record : lists.downloads)
        appendLine(out, record, true);
    for (const NoxFileUploadInfo* record : lists.uploads)
        appendLine(out, record, true);
    for (const NoxFileConvertInfo* record : lists.finished)
        appendLine(out, record, false);
    return out;
}

bool NoxTransferListFile::save(const QString& path, const Lists& lists)
{
    const QByteArray bytes = content(lists);
    // The folder is created first, so the first save into a fresh data folder can open the file.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    // A short write or a failed flush discards the temporary file and leaves the old list in
    // place.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

void NoxTransferListFile::markPaused(const Lists& lists)
{
    // Paused, failed and finished records are left as they are; the finished list is not visited
    // at all.
    auto pause = [](NoxFileConvertInfo* record) {
        if (!isUnderWay(record))
            return;
        record->setHaveRead(heldBytes(record));
        record->setState(NoxFileConvertInfo::Paused);
    };
    for (NoxFileDownloadInfo* record : lists.downloads)
        pause(record);
    for (NoxFileUploadInfo* record : lists.uploads)
        pause(record);
}
