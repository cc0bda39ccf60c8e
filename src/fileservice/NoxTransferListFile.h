#pragma once

#include <functional>

#include <QByteArray>
#include <QList>
#include <QString>

class NoxFileConvertInfo;
class NoxFileDownloadInfo;
class NoxFileUploadInfo;

// The transfer list on disk ("fileConvertData.NoxInfo"): one compact JSON record per line,
// downloads first, then uploads, then finished transfers.
class NoxTransferListFile
{
public:
    static constexpr const char* kFileName = "fileConvertData.NoxInfo";

    struct Lists
    {
        QList<NoxFileDownloadInfo*> downloads;
        QList<NoxFileUploadInfo*> uploads;
        QList<NoxFileConvertInfo*> finished;
    };

    // The list's path in the program's data folder.
    static QString defaultPath();

    // Reads every record of the file; each record takes the next id of nextTaskId. A missing
    // or unreadable file gives empty lists; a line that gives no record is skipped. The
    // caller owns the records.
    static Lists load(const QString& path, const std::function<int()>& nextTaskId);

    // The file's content for these lists. A transfer still waiting or running is written as
    // paused at the bytes it really holds (the partial file's size for a download, the bytes
    // reported sent for an upload), so the file is right whenever the program stops.
    static QByteArray content(const Lists& lists);

    // Replaces the file with content(lists) in one step: the new file is written and flushed
    // beside the old one and renamed over it only when every byte is in place, so a crash or
    // a full disk leaves the previous list whole. False when it could not be written.
    static bool save(const QString& path, const Lists& lists);

    // At exit and at start: what content() writes for transfers under way becomes the
    // records' own state, as the transfer page shows it after the next start.
    static void markPaused(const Lists& lists);

    // Waiting or transferring (not paused, failed or finished).
    static bool isUnderWay(const NoxFileConvertInfo* record);
    // What a paused record holds, the bytes that survive a restart: a download's partial
    // file, an upload's last reported bytes.
    static qint64 heldBytes(const NoxFileConvertInfo* record);
};
