#pragma once

#include <functional>
#include <memory>

#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "NoxCliOptions.h"

class NoxBaseFacility;
class NoxCliProgress;
class NoxFileConvertInfo;
class NoxRemoteFile;
class NoxRemoteFileOperator;
class QLockFile;
class QTextStream;

// Runs one command of noxdisk-cli: reaches the phone the way the connection manager reaches
// a known phone on the LAN (desktopStartConnect to its address), does the work with the
// program's own services, reports on the given streams and gives the exit status.
//
// Listings and changes on the phone go straight to the file service client and leave the
// program's transfer list alone, so they work beside a running NoxDisk. Transfers go through
// the remote file operator, which loads and saves that list: they first take the lock the
// running program holds for its whole life, and refuse when it is held.
class NoxCliRunner : public QObject
{
    Q_OBJECT
public:
    enum ExitStatus
    {
        kExitOk = 0,
        kExitFailed = 1,
        kExitUsage = 2,
        kExitUnreachable = 3,
        kExitBusy = 4,
    };
    // A TCP probe before the hand-shake tells "refused" from "timed out".
    static constexpr int kProbeTimeoutMs = 5000;
    // The client gives up on a request after 15 s; this guard only catches an answer lost for good.
    static constexpr int kRequestGuardMs = 30000;
    static constexpr int kDisconnectWaitMs = 3000;
    static constexpr int kPollMs = 100;
    // Ids of this program's direct requests, apart from the operator's (below 10000000).
    static constexpr int kFirstRequestId = 92000000;

    NoxCliRunner(const NoxCliOptions& options, QTextStream& out, QTextStream& err, bool terminal);
    ~NoxCliRunner() override;

    int run();

    // Set from a signal handler: stop, keep what was transferred, save the list.
    static void requestStop();

    // Words for a code of the phone or the client.
    static QString describeCode(int code);

private:
    int runCommand();
    int connectPhone();
    void disconnectPhone();
    int takeTransferLock();
    NoxRemoteFileOperator* startOperator();

    int listCategories();
    int listFolder();
    int makeFolder();
    int renameEntry();
    int removeEntries();
    int moveEntries();
    int listTransfers();
    int download();
    int upload();
    int resume();

    // Waits, running the event loop, until done() holds; false on time-out or a stop request.
    bool waitUntil(const std::function<bool()>& done, int timeoutMs);
    // One entry of a phone folder; null with *code set when it cannot be found.
    NoxRemoteFile* findRemote(int category, const QString& path, int* code);
    // Says which of the paths the phone does not have; kExitFailed when one is missing.
    int reportMissing(int category, const QStringList& paths);
    // A request answered with a code: the code, or -1 when none came.
    int requestCode(const std::function<void(int id, std::function<void(int)> done)>& send);
    int fail(int status, const QString& message);
    void note(const QString& message);
    QString where(const QString& path, int category) const;

    // Transfers under way of this run.
    void track(NoxFileConvertInfo* record, bool download);
    void dropOrphanPartials(const QString& target, bool folder);
    int waitForTransfers(int groupId);
    QString recordName(const NoxFileConvertInfo* record) const;
    QString recordKey(const NoxFileConvertInfo* record) const;

    NoxCliOptions m_options;
    QTextStream& m_out;
    QTextStream& m_err;
    std::unique_ptr<NoxCliProgress> m_progress;
    std::unique_ptr<QLockFile> m_lock;
    std::unique_ptr<NoxBaseFacility> m_device;
    QString m_url;
    bool m_connected = false;
    int m_nextRequestId = kFirstRequestId;

    NoxRemoteFileOperator* m_operator = nullptr;
    int m_groupId = -1; // the group download of this run
    QList<NoxFileConvertInfo*> m_tracked;
    QSet<NoxFileConvertInfo*> m_downloads;
    QSet<NoxFileConvertInfo*> m_reported;
    QHash<int, int> m_lastCode;   // task id -> the code of its last answer
    QStringList m_otherFailures; // failures that are no record (refused names, folder listings)
};
