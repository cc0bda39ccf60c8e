/*
 * Carries out one parsed command against a phone and returns its exit status. run calls
 * runCommand. For download, upload and resume, runCommand takes the transfer-list lock, does the
 * hand-shake, hands the work to the NoxRemoteFileOperator instance and waits until every tracked
 * record has ended. Other commands make one request, or a few, after the hand-shake. Every request
 * is waited for in waitUntil's nested event loop, with answers written by callbacks into
 * shared_ptr state that outlives the wait. After the command, run destroys the operator, says
 * good-bye to the phone when the lock rules allow it, clears the progress line and releases the
 * lock, in that order.
 */
#include "NoxCliRunner.h"

#include <atomic>
#include <climits>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTextStream>
#include <QTimer>

#include "NoxBaseFacility.h"
#include "NoxCliProgress.h"
#include "NoxClientHelper.h"
#include "NoxFileConvertInfo.h"
#include "NoxFileDownloadInfo.h"
#include "NoxFileUploadInfo.h"
#include "NoxLocalFile.h"
#include "NoxRemoteCategory.h"
#include "NoxRemoteFile.h"
#include "NoxRemoteFileOperator.h"
#include "NoxRemoteFileTask.h"
#include "NoxSharedMemory.h"
#include "NoxTransferListFile.h"
#include "NoxUtils.h"

namespace {

// Set by requestStop. It is read on every tick of waitUntil and between entries of upload's folder
// walk, and disconnectPhone clears it for the good-bye only.
std::atomic<bool> g_stopRequested{false};

// Any mode but overwrite keeps the files already there.
constexpr int kGroupModeKeep = 1;
// The phone's codes for a missing entry and an existing one, as describeCode words them.
constexpr int kCodeNotFound = 404;
constexpr int kCodeExists = 409;

QString joinRemote(const QString& folder, const QString& name)
{
    // For example, "/Docs" and "a" give "/Docs/a", and "/" and "a" give "/a".
    return folder.endsWith(QLatin1Char('/')) ? folder + name : folder + QLatin1Char('/') + name;
}

QString parentOf(const QString& remotePath)
{
    const int slash = remotePath.lastIndexOf(QLatin1Char('/'));
    // For example, "/Docs/a" gives "/Docs", while "/a" (slash at index 0) and a text without a
    // slash both give "/".
    return slash <= 0 ? QStringLiteral("/") : remotePath.left(slash);
}

// A record of that phone that did not finish: waiting, paused or failed. Nothing else runs
// in the command's own operator, so any of them can be taken up again.
bool isResumable(const NoxFileConvertInfo* record, const QString& deviceId)
{
    return record->state() != NoxFileConvertInfo::Finished &&
           record->deviceId().compare(deviceId, Qt::CaseInsensitive) == 0;
}

bool isEnded(const NoxFileConvertInfo* record)
{
    // Waiting and paused records are not ended, so waitForTransfers keeps waiting on them.
    return record->state() == NoxFileConvertInfo::Finished || record->state() == NoxFileConvertInfo::Failed;
}

QString stateName(int state)
{
    switch (state) {
    case NoxFileConvertInfo::Waiting:
        return QStringLiteral("waiting");
    case NoxFileConvertInfo::Transferring:
        return QStringLiteral("transferring");
    case NoxFileConvertInfo::Finished:
        return QStringLiteral("finished");
    case NoxFileConvertInfo::Failed:
        return QStringLiteral("failed");
    case NoxFileConvertInfo::Paused:
        return QStringLiteral("paused");
    default:
        return QStringLiteral("unknown");
    }
}

// The answer of a request that lists the entries it changed, as its code alone.
std::function<void(int, int, QList<NoxRemoteFile*>*)> codeOnly(std::function<void(int)> done)
{
    // The callback owns the list and its entries and deletes both; only the code goes on to done.
    return [done](int, int code, QList<NoxRemoteFile*>* files) {
        if (files) {
            qDeleteAll(*files);
            delete files;
        }
        done(code);
    };
}

QStringList remotePaths(const QStringList& arguments)
{
    QStringList paths;
    for (const QString& p : arguments)
        paths << NoxCliOptions::remotePath(p);
    return paths;
}

} // namespace

NoxCliRunner::NoxCliRunner(const NoxCliOptions& options, QTextStream& out, QTextStream& err, bool terminal)
    : m_options(options), m_out(out), m_err(err), m_progress(new NoxCliProgress(err, terminal, options.quiet))
{
}

NoxCliRunner::~NoxCliRunner() = default;

void NoxCliRunner::requestStop()
{
    // Only sets the flag. A running wait sees it on its next tick, within kPollMs.
    g_stopRequested = true;
}

QString NoxCliRunner::describeCode(int code)
{
    // Codes not listed here are shown by number.
    switch (code) {
    case NoxClientHelper::kCodeNoAnswer:
        return QStringLiteral("no answer in time");
    case NoxClientHelper::kCodeUnknownRequest:
        return QStringLiteral("the phone's app does not know this request");
    case NoxClientHelper::kCodeMissing:
        return QStringLiteral("the phone's answer could not be used");
    case NoxRemoteFileOperator::kCodeNoPermission:
        return QStringLiteral("permission refused on the phone");
    case 400:
        return QStringLiteral("the phone did not understand the request (code 400)");
    case 401:
        return QStringLiteral("the phone no longer accepts this PC; connect again (code 401)");
    case 403:
        return QStringLiteral("the phone refused the path (code 403)");
    case kCodeNotFound:
        return QStringLiteral("no such file or folder (code 404)");
    case kCodeExists:
        return QStringLiteral("the target already exists, or a folder would go into itself (code 409)");
    case 412:
        return QStringLiteral("the phone's part of the upload does not continue this one (code 412)");
    case 422:
        return QStringLiteral("the uploaded file did not match its checksum (code 422)");
    case 500:
        return QStringLiteral("the phone could not write (code 500)");
    default:
        return QStringLiteral("the phone answered code %1").arg(code);
    }
}

int NoxCliRunner::fail(int status, const QString& message)
{
    // Goes through the progress object so the bar is wiped first. It prints even under --quiet,
    // and it returns status so callers can write return fail(...).
    m_progress->message(QStringLiteral("noxdisk-cli: ") + message);
    return status;
}

void NoxCliRunner::note(const QString& message)
{
    // Unlike fail, silent under --quiet.
    if (!m_options.quiet)
        m_progress->message(message);
}

QString NoxCliRunner::where(const QString& path, int category) const
{
    return QStringLiteral("%1 (category %2)").arg(path).arg(category);
}

bool NoxCliRunner::waitUntil(const std::function<bool()>& done, int timeoutMs)
{
    // When done already holds, no loop is started. Otherwise a nested event loop runs until done
    // holds, a stop is requested or timeoutMs passes, checking done every kPollMs. Events for this
    // thread, answer callbacks among them, are delivered while the loop runs. Returns true only
    // when done held.
    if (done())
        return true;
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer tick;
    tick.setInterval(kPollMs);
    bool result = false;
    connect(&tick, &QTimer::timeout, &loop, [&] {
        if (done()) {
            result = true;
            loop.quit();
        } else if (g_stopRequested || clock.elapsed() > timeoutMs) {
            loop.quit();
        }
    });
    tick.start();
    loop.exec();
    return result;
}

int NoxCliRunner::requestCode(const std::function<void(int id, std::function<void(int)> done)>& send)
{
    // Shared with the callback: an answer after the guard gave up must find live state.
    auto state = std::make_shared<std::pair<bool, int>>(false, NoxClientHelper::kCodeNoAnswer);
    // Each request gets a fresh id. If nothing is answered within kRequestGuardMs, or a stop is
    // requested, the result stays kCodeNoAnswer.
    send(m_nextRequestId++, [state](int code) {
        state->first = true;
        state->second = code;
    });
    waitUntil([state] { return state->first; }, kRequestGuardMs);
    return state->second;
}

// ---- Connection ----------------------------------------------------------------------------

int NoxCliRunner::run()
{
    // The operator and the lock exist only if the command got as far as taking them.
    int status = runCommand();
    if (m_operator) {
        // Saves the transfer list: what did not finish stays paused for the next run.
        NoxRemoteFileOperator::destroyInstance();
        m_operator = nullptr;
    }
    disconnectPhone();
    m_progress->end();
    // A stopped run never reports success, even when the command itself returned kExitOk.
    if (g_stopRequested && status == kExitOk)
        status = kExitFailed;
    // Released after the operator is gone and the phone has been left, so another process can take
    // the transfer list only after this one is done with it.
    m_lock.reset();
    return status;
}

int NoxCliRunner::runCommand()
{
    const QString& c = m_options.command;
    // transfers needs neither phone nor lock. download and upload connect on their own after
    // checking their local arguments, so a bad path touches neither the lock nor the phone.
    if (c == QLatin1String("transfers"))
        return listTransfers();
    if (c == QLatin1String("download"))
        return download();
    if (c == QLatin1String("upload"))
        return upload();
    if (c == QLatin1String("resume")) {
        if (const int status = takeTransferLock())
            return status;
        if (const int status = connectPhone())
            return status;
        return resume();
    }
    if (const int status = connectPhone())
        return status;
    if (c == QLatin1String("categories"))
        return listCategories();
    if (c == QLatin1String("ls"))
        return listFolder();
    if (c == QLatin1String("mkdir"))
        return makeFolder();
    if (c == QLatin1String("rename"))
        return renameEntry();
    if (c == QLatin1String("rm"))
        return removeEntries();
    if (c == QLatin1String("mv"))
        return moveEntries();
    // parse only passes known commands, so this is reached only by a command with no branch here.
    return fail(kExitUsage, QStringLiteral("unknown command: %1").arg(c));
}

int NoxCliRunner::connectPhone()
{
    QString host;
    int port = 0;
    if (!NoxCliOptions::splitPhone(m_options.phone, &host, &port))
        return fail(kExitUsage, QStringLiteral("not a phone address: %1").arg(m_options.phone));
    const QString address = QStringLiteral("%1:%2").arg(host).arg(port);
    {
        // The hand-shake alone says only "no answer"; a connection attempt says why.
        QTcpSocket probe;
        // The probe goes straight to the LAN address, whatever proxy the system has.
        probe.setProxy(QNetworkProxy::NoProxy);
        probe.connectToHost(host, quint16(port));
        if (!probe.waitForConnected(kProbeTimeoutMs)) {
            QString reason;
            if (probe.error() == QAbstractSocket::ConnectionRefusedError)
                reason = QStringLiteral("connection refused (nothing listens on that port)");
            else if (probe.error() == QAbstractSocket::SocketTimeoutError)
                reason = QStringLiteral("timed out after %1 s").arg(kProbeTimeoutMs / 1000);
            else
                reason = probe.errorString();
            return fail(kExitUnreachable, QStringLiteral("cannot reach the phone at %1: %2").arg(address, reason));
        }
        // The probe is only for diagnosis and is closed at once; the hand-shake follows
        // separately.
        probe.abort();
    }
    m_url = NoxBaseFacility::lanUrl(host, port);
    // Filled in one step by the callback; done says whether an answer came at all.
    struct Answer
    {
        bool done = false;
        int code = NoxClientHelper::kCodeNoAnswer;
        QString deviceId;
        QString deviceName;
        int deviceType = -1;
        int appVersion = -1;
    };
    // Shared for the same reason as in requestCode: an answer after the wait gave up writes into
    // live memory.
    auto answer = std::make_shared<Answer>();
    NoxClientHelper::instance()->desktopStartConnect(
        m_nextRequestId++, m_url,
        [answer](int, int code, QString deviceId, QString deviceName, int deviceType, int appVersion) {
            *answer = {true, code, deviceId, deviceName, deviceType, appVersion};
        });
    waitUntil([answer] { return answer->done; }, kRequestGuardMs);
    if (g_stopRequested)
        return fail(kExitFailed, QStringLiteral("stopped"));
    // The order of these checks decides the message: a stop, then no answer, then an app that does
    // not know the request, then any other refusal.
    if (!answer->done || answer->code == NoxClientHelper::kCodeNoAnswer)
        return fail(kExitUnreachable,
                    QStringLiteral("the phone at %1 did not answer the hand-shake (timed out)").arg(address));
    if (answer->code == NoxClientHelper::kCodeUnknownRequest)
        return fail(kExitUnreachable, QStringLiteral("the app at %1 is too old: it does not know the hand-shake")
                                          .arg(address));
    // An answer of 0 without a device id is refused too: the id is what the route lookup and
    // isResumable compare records against.
    if (answer->code != 0 || answer->deviceId.isEmpty())
        return fail(kExitUnreachable, QStringLiteral("the phone at %1 refused the hand-shake: %2")
                                          .arg(address, describeCode(answer->code)));
    m_connected = true;
    // m_device is what startOperator copies and transfers are queued with.
    m_device = std::make_unique<NoxBaseFacility>(QString(), 0, answer->deviceType >= 0 ? answer->deviceType : 2,
                                                 answer->deviceId, host, port);
    m_device->setIsLocal(true);
    m_device->setDeviceName(answer->deviceName);
    if (answer->appVersion >= 0)
        m_device->setAppVersion(answer->appVersion);
    return kExitOk;
}

void NoxCliRunner::disconnectPhone()
{
    // Acts only after a successful hand-shake, and only once.
    if (!m_connected)
        return;
    m_connected = false;
    // The phone knows this PC by its device id, the same for the program and for us: ending
    // our connection while the program runs would end the program's too.
    if (!m_lock) {
        // Without a lock of our own, the lock being free means no program holds it. tryLock(0)
        // checks that without waiting and gives the lock back at once; when it is held, the
        // good-bye is skipped. An empty path skips the check.
        const QString path = NoxSharedMemory::ownerLockPath();
        if (!path.isEmpty()) {
            QLockFile probe(path);
            probe.setStaleLockTime(0);
            if (!probe.tryLock(0))
                return;
            probe.unlock();
        }
    }
    // The flag is restored, so run still sees the stop.
    const bool stopped = g_stopRequested;
    g_stopRequested = false; // the good-bye still goes out after a stop request
    requestCode([this](int id, std::function<void(int)> done) {
        NoxClientHelper::instance()->disconnDisk(id, m_url, 0, [done](int, int code) { done(code); });
    });
    g_stopRequested = stopped;
}

int NoxCliRunner::takeTransferLock()
{
    const QString path = NoxSharedMemory::ownerLockPath();
    // An empty path means there is no runtime folder to hold a lock.
    if (path.isEmpty())
        return kExitOk; // no runtime folder: the program runs without the lock too
    auto lock = std::make_unique<QLockFile>(path);
    lock->setStaleLockTime(0); // stale only when its owner is gone
    // Does not wait: a held lock means busy at once.
    if (lock->tryLock(0)) {
        m_lock = std::move(lock);
        return kExitOk;
    }
    // Errors other than "held by another process" are reported as busy, without owner details.
    if (lock->error() != QLockFile::LockFailedError)
        return fail(kExitBusy, QStringLiteral("cannot take the lock %1 that guards the transfer list").arg(path));
    qint64 pid = 0;
    QString host;
    QString application;
    lock->getLockInfo(&pid, &host, &application);
    // The owner is told apart only by the application name stored in the lock: any name without
    // "noxdisk-cli" is taken for NoxDisk.
    const QString who = application.contains(QLatin1String("noxdisk-cli"), Qt::CaseInsensitive)
                            ? QStringLiteral("another noxdisk-cli transfer")
                            : QStringLiteral("NoxDisk");
    const QString pidText = pid > 0 ? QStringLiteral(" (pid %1)").arg(pid) : QString();
    const QString advice = who == QLatin1String("NoxDisk") ? QStringLiteral("close it or transfer from it")
                                                           : QStringLiteral("wait until it has finished");
    return fail(kExitBusy, QStringLiteral("%1%2 is running and owns the transfer list; %3 (lock: %4)")
                               .arg(who, pidText, advice, path));
}

// ---- Listings and changes -------------------------------------------------------------------

int NoxCliRunner::listCategories()
{
    // The callback copies the entry pointers and deletes only the list container. The entries are
    // owned here from then on and deleted on every return.
    auto state = std::make_shared<std::pair<bool, int>>(false, NoxClientHelper::kCodeNoAnswer);
    auto categories = std::make_shared<QList<NoxRemoteCategory*>>();
    NoxClientHelper::instance()->listCategoryV2(m_nextRequestId++, m_url,
                                                [state, categories](int, int code, QList<NoxRemoteCategory*>* list) {
                                                    state->first = true;
                                                    state->second = code;
                                                    if (list) {
                                                        *categories = *list;
                                                        delete list;
                                                    }
                                                });
    waitUntil([state] { return state->first; }, kRequestGuardMs);
    const int code = state->second;
    // Moved out of the shared list, so only this local copy refers to the entries.
    const QList<NoxRemoteCategory*> list = *categories;
    categories->clear();
    if (code != 0) {
        qDeleteAll(list);
        return fail(kExitFailed, QStringLiteral("cannot list the categories: %1").arg(describeCode(code)));
    }
    if (m_options.json) {
        QJsonArray array;
        for (const NoxRemoteCategory* c : list)
            array.append(QJsonObject{{QStringLiteral("category"), c->category()},
                                     {QStringLiteral("name"), NoxRemoteCategory::displayName(c->category(), c->name())},
                                     {QStringLiteral("usedSize"), double(c->usedSize())},
                                     {QStringLiteral("availableSize"), double(c->availableSize())}});
        m_out << QJsonDocument(array).toJson(QJsonDocument::Indented);
    } else {
        m_out << QStringLiteral("%1  %2\n").arg(QStringLiteral("CATEGORY"), QStringLiteral("NAME"));
        for (const NoxRemoteCategory* c : list)
            m_out << QStringLiteral("%1  %2\n")
                         .arg(c->category(), 8)
                         .arg(NoxRemoteCategory::displayName(c->category(), c->name()));
    }
    m_out.flush();
    qDeleteAll(list);
    return kExitOk;
}

int NoxCliRunner::listFolder()
{
    // Already a number as text, because parse replaced category names.
    const int category = m_options.arguments.at(0).toInt();
    const QString path = NoxCliOptions::remotePath(m_options.arguments.value(1, QStringLiteral("/")));
    // The album category holds albums at its top; an album is named by its id.
    const bool album = category == NoxClientHelper::kAlbumCategory;
    // In the album category, "/" lists the albums. "/X" lists album X: the path goes empty and "X"
    // goes as the collection.
    const QString collection = album && path != QLatin1String("/") ? path.mid(1) : QString();
    auto state = std::make_shared<std::pair<bool, int>>(false, NoxClientHelper::kCodeNoAnswer);
    auto files = std::make_shared<QList<NoxRemoteFile*>>();
    NoxClientHelper::instance()->getDirectoryV2(m_nextRequestId++, m_url, category, album ? QString() : path,
                                                collection, [state, files](int, int code, QList<NoxRemoteFile*>* list) {
                                                    state->first = true;
                                                    state->second = code;
                                                    if (list) {
                                                        *files = *list;
                                                        delete list;
                                                    }
                                                });
    waitUntil([state] { return state->first; }, kRequestGuardMs);
    const int code = state->second;
    const QList<NoxRemoteFile*> list = *files;
    files->clear();
    // A missing folder gets its own message before the general failure.
    if (code == kCodeNotFound) {
        qDeleteAll(list);
        return fail(kExitFailed, QStringLiteral("no such file or folder: %1").arg(where(path, category)));
    }
    if (code != 0) {
        qDeleteAll(list);
        return fail(kExitFailed, QStringLiteral("cannot list %1: %2").arg(where(path, category), describeCode(code)));
    }
    if (m_options.json) {
        QJsonArray entries;
        for (const NoxRemoteFile* f : list) {
            QJsonObject entry{{QStringLiteral("name"), f->fileName()},
                              {QStringLiteral("path"), f->path()},
                              {QStringLiteral("folder"), f->isFolder()},
                              {QStringLiteral("size"), double(f->size())},
                              {QStringLiteral("time"), double(f->time())}};
            if (!f->id().isEmpty())
                entry.insert(QStringLiteral("id"), f->id());
            entries.append(entry);
        }
        m_out << QJsonDocument(QJsonObject{{QStringLiteral("category"), category},
                                           {QStringLiteral("path"), path},
                                           {QStringLiteral("entries"), entries}})
                     .toJson(QJsonDocument::Indented);
    } else {
        for (const NoxRemoteFile* f : list) {
            // Times are milliseconds since the epoch; 0 or less is shown as "-".
            const QString time = f->time() > 0
                                     ? QDateTime::fromMSecsSinceEpoch(f->time()).toString(QStringLiteral("yyyy-MM-dd HH:mm"))
                                     : QStringLiteral("-");
            // One row per entry: 'd' or '-', the size (or "-" for a folder), the time, and the
            // name with "/" after folders.
            m_out << QStringLiteral("%1 %2  %3  %4%5\n")
                         .arg(f->isFolder() ? QLatin1Char('d') : QLatin1Char('-'))
                         .arg(f->isFolder() ? QStringLiteral("-") : QString::number(f->size()), 12)
                         .arg(time, 16)
                         .arg(f->fileName(), f->isFolder() ? QStringLiteral("/") : QString());
        }
    }
    m_out.flush();
    qDeleteAll(list);
    return kExitOk;
}

NoxRemoteFile* NoxCliRunner::findRemote(int category, const QString& path, int* code)
{
    auto state = std::make_shared<std::pair<bool, int>>(false, NoxClientHelper::kCodeNoAnswer);
    auto files = std::make_shared<QList<NoxRemoteFile*>>();
    NoxClientHelper::instance()->getDirectoryV2(m_nextRequestId++, m_url, category, parentOf(path), QString(),
                                                [state, files](int, int result, QList<NoxRemoteFile*>* list) {
                                                    state->first = true;
                                                    state->second = result;
                                                    if (list) {
                                                        *files = *list;
                                                        delete list;
                                                    }
                                                });
    waitUntil([state] { return state->first; }, kRequestGuardMs);
    const QList<NoxRemoteFile*> list = *files;
    files->clear();
    NoxRemoteFile* found = nullptr;
    *code = state->second;
    if (*code == 0) {
        for (NoxRemoteFile* f : list) {
            if (!found && NoxCliOptions::remotePath(f->path()) == path)
                found = new NoxRemoteFile(*f);
        }
        if (!found)
            *code = kCodeNotFound;
    }
    qDeleteAll(list);
    return found;
}

int NoxCliRunner::makeFolder()
{
    const int category = m_options.arguments.at(0).toInt();
    const QString path = NoxCliOptions::remotePath(m_options.arguments.at(1));
    // Refused before any request.
    if (path == QLatin1String("/"))
        return fail(kExitUsage, QStringLiteral("the top of a category always exists"));
    const int code = requestCode([&](int id, std::function<void(int)> done) {
        NoxClientHelper::instance()->newFolderV2(id, m_url, category, path, [done](int, int c) { done(c); });
    });
    if (code == 0)
        return kExitOk;
    if (code == kCodeExists)
        return fail(kExitFailed, QStringLiteral("already exists: %1").arg(where(path, category)));
    // A 404 here means the parent is missing, so the parent is named.
    if (code == kCodeNotFound)
        return fail(kExitFailed, QStringLiteral("no such file or folder: %1").arg(where(parentOf(path), category)));
    return fail(kExitFailed,
                QStringLiteral("cannot make the folder %1: %2").arg(where(path, category), describeCode(code)));
}

int NoxCliRunner::renameEntry()
{
    const int category = m_options.arguments.at(0).toInt();
    const QString path = NoxCliOptions::remotePath(m_options.arguments.at(1));
    const QString name = m_options.arguments.at(2);
    if (!NoxRemoteFileOperator::isSafeName(name))
        return fail(kExitUsage, QStringLiteral("not a plain name (no /, \\ or :): %1").arg(name));
    const int code = requestCode([&](int id, std::function<void(int)> done) {
        NoxClientHelper::instance()->renameFileV2(id, m_url, category, path, name, [done](int, int c) { done(c); });
    });
    if (code == 0)
        return kExitOk;
    if (code == kCodeNotFound)
        return fail(kExitFailed, QStringLiteral("no such file or folder: %1").arg(where(path, category)));
    if (code == kCodeExists)
        return fail(kExitFailed, QStringLiteral("%1 already exists in %2").arg(name, where(parentOf(path), category)));
    return fail(kExitFailed, QStringLiteral("cannot rename %1: %2").arg(where(path, category), describeCode(code)));
}

int NoxCliRunner::reportMissing(int category, const QStringList& paths)
{
    int status = kExitOk;
    for (const QString& p : paths) {
        int found = 0;
        delete findRemote(category, p, &found);
        if (found == kCodeNotFound)
            status = fail(kExitFailed, QStringLiteral("no such file or folder: %1").arg(where(p, category)));
    }
    return status;
}

int NoxCliRunner::removeEntries()
{
    const int category = m_options.arguments.at(0).toInt();
    const QStringList paths = remotePaths(m_options.arguments.mid(1));
    const int code = requestCode([&](int id, std::function<void(int)> done) {
        NoxClientHelper::instance()->deleteFileV2(id, m_url, category, paths, codeOnly(done));
    });
    if (code == 0)
        return kExitOk;
    if (code == kCodeNotFound) {
        // The phone checks every entry first and deletes nothing when one is missing: say which.
        int status = reportMissing(category, paths);
        // When every path is found now, the 404 still fails, with all paths named.
        if (status == kExitOk)
            status = fail(kExitFailed, QStringLiteral("no such file or folder among %1 (category %2)")
                                           .arg(paths.join(QStringLiteral(", ")))
                                           .arg(category));
        note(QStringLiteral("nothing was deleted"));
        return status;
    }
    return fail(kExitFailed, QStringLiteral("cannot delete %1 (category %2): %3")
                                 .arg(paths.join(QStringLiteral(", ")))
                                 .arg(category)
                                 .arg(describeCode(code)));
}

int NoxCliRunner::moveEntries()
{
    const int category = m_options.arguments.at(0).toInt();
    // Without --to-category the destination is in the source category.
    const int dstCategory = m_options.toCategory >= 0 ? m_options.toCategory : category;
    const QString dst = NoxCliOptions::remotePath(m_options.arguments.last());
    // The paths lie between the category and the destination. For example, [9, /a, /b, /Archive]
    // gives mid(1, 2) = [/a, /b].
    const QStringList paths = remotePaths(m_options.arguments.mid(1, m_options.arguments.size() - 2));
    const int code = requestCode([&](int id, std::function<void(int)> done) {
        NoxClientHelper::instance()->moveFileV2(id, m_url, category, paths, dstCategory, dst, codeOnly(done));
    });
    if (code == 0)
        return kExitOk;
    if (code == kCodeNotFound) {
        int status = reportMissing(category, paths);
        // The top of a category always exists, so only other destinations are looked up. A file
        // named as the destination counts as no such folder.
        if (dst != QLatin1String("/")) {
            int found = 0;
            NoxRemoteFile* folder = findRemote(dstCategory, dst, &found);
            if (found == kCodeNotFound || (folder && !folder->isFolder()))
                status = fail(kExitFailed, QStringLiteral("no such folder: %1").arg(where(dst, dstCategory)));
            delete folder;
        }
        if (status == kExitOk)
            status = fail(kExitFailed, QStringLiteral("cannot move: %1").arg(describeCode(code)));
        note(QStringLiteral("nothing was moved"));
        return status;
    }
    return fail(kExitFailed, QStringLiteral("cannot move %1 (category %2) to %3: %4")
                                 .arg(paths.join(QStringLiteral(", ")))
                                 .arg(category)
                                 .arg(where(dst, dstCategory), describeCode(code)));
}

// ---- Transfer list -------------------------------------------------------------------------

int NoxCliRunner::listTransfers()
{
    // Record ids are handed out by counting from 0 while loading. The file is read directly, so
    // this works without phone or lock, and every loaded record is deleted at the end.
    int next = 0;
    const QString path = NoxTransferListFile::defaultPath();
    NoxTransferListFile::Lists lists = NoxTransferListFile::load(path, [&next] { return next++; });
    QList<NoxFileConvertInfo*> all;
    for (NoxFileDownloadInfo* r : qAsConst(lists.downloads))
        all << r;
    for (NoxFileUploadInfo* r : qAsConst(lists.uploads))
        all << r;
    // Finished records follow the unfinished downloads and uploads.
    all << lists.finished;
    QJsonArray array;
    if (!m_options.json)
        m_out << QStringLiteral("%1 %2 %3 %4  %5\n")
                     .arg(QStringLiteral("KIND"), -8)
                     .arg(QStringLiteral("STATE"), -12)
                     .arg(QStringLiteral("DONE"), 4)
                     .arg(QStringLiteral("DEVICE"), -16)
                     .arg(QStringLiteral("PHONE PATH <-> LOCAL PATH"));
    for (const NoxFileConvertInfo* record : qAsConst(all)) {
        QString kind;
        QString remote;
        QString local;
        int category = 0;
        // Records that are neither downloads nor uploads are skipped.
        if (auto* d = dynamic_cast<const NoxFileDownloadInfo*>(record)) {
            kind = QStringLiteral("download");
            remote = d->remoteFile() ? d->remoteFile()->path() : QString();
            local = d->localPath();
            category = d->category();
        } else if (auto* u = dynamic_cast<const NoxFileUploadInfo*>(record)) {
            kind = QStringLiteral("upload");
            local = u->localFile() ? u->localFile()->path() : QString();
            // An upload's phone path is its folder plus the local file name.
            remote = joinRemote(u->remotePath(), QFileInfo(local).fileName());
            category = u->category();
        } else {
            continue;
        }
        if (m_options.json) {
            array.append(QJsonObject{{QStringLiteral("kind"), kind},
                                     {QStringLiteral("state"), stateName(record->state())},
                                     {QStringLiteral("progress"), record->progress()},
                                     {QStringLiteral("deviceId"), record->deviceId()},
                                     {QStringLiteral("deviceName"), record->deviceName()},
                                     {QStringLiteral("category"), category},
                                     {QStringLiteral("remotePath"), remote},
                                     {QStringLiteral("localPath"), local},
                                     {QStringLiteral("haveRead"), double(record->haveRead())},
                                     {QStringLiteral("totalSize"), double(record->totalSize())}});
        } else {
            // The arrow shows the direction: "->" toward the local path for downloads, "<-" from
            // it for uploads.
            m_out << QStringLiteral("%1 %2 %3% %4  %5 %6 %7\n")
                         .arg(kind, -8)
                         .arg(stateName(record->state()), -12)
                         .arg(record->progress(), 3)
                         .arg(record->deviceId(), -16)
                         .arg(remote, kind == QLatin1String("download") ? QStringLiteral("->") : QStringLiteral("<-"),
                              local);
        }
    }
    if (m_options.json)
        m_out << QJsonDocument(array).toJson(QJsonDocument::Indented);
    m_out.flush();
    qDeleteAll(all);
    return kExitOk;
}

// ---- Transfers -----------------------------------------------------------------------------

NoxRemoteFileOperator* NoxCliRunner::startOperator()
{
    m_operator = NoxRemoteFileOperator::instance();
    // Copied, so the route lookup keeps working from its own copies.
    const NoxBaseFacility device = *m_device;
    const QString url = m_url;
    m_operator->setRouteLookup([device, url](int, const QString& deviceId) {
        NoxRemoteFileOperator::Route route;
        // Only this command's phone gets a filled route; other device ids get a default Route.
        if (deviceId.compare(device.deviceId(), Qt::CaseInsensitive) == 0)
            route = {true, true, url, device.ownerName(), device.deviceName()};
        return route;
    });
    connect(m_operator, &NoxRemoteFileOperator::taskFinished, this,
            [this](int taskId, int, int code) { m_lastCode.insert(taskId, code); });
    connect(m_operator, &NoxRemoteFileOperator::downloadTaskProgressV2, this, [this](int taskId, int) {
        // Progress events carry only the task id; the record gives the sizes.
        if (NoxFileConvertInfo* r = m_operator->findRecord(taskId, NoxRemoteFileOperator::DownloadRecords))
            m_progress->progressed(recordKey(r), r->convertedSize(), r->totalSize());
    });
    connect(m_operator, &NoxRemoteFileOperator::uploadTaskProgressV2, this, [this](int taskId, int) {
        if (NoxFileConvertInfo* r = m_operator->findRecord(taskId, NoxRemoteFileOperator::UploadRecords))
            m_progress->progressed(recordKey(r), r->convertedSize(), r->totalSize());
    });
    // New downloads of a group are announced by their local path.
    connect(m_operator, &NoxRemoteFileOperator::fileDownloadStartV2, this, [this](const QString& localPath) {
        // Files of a download group get records as the group runs; each is tracked when its local
        // path is announced.
        for (NoxFileDownloadInfo* r : m_operator->downloadList()) {
            if (r->localPath() == localPath && !m_tracked.contains(r))
                track(r, true);
        }
    });
    connect(m_operator, &NoxRemoteFileOperator::fileDownloadErrorV2, this, [this](const QString& path) {
        // Errors of tracked records show up later through their state. Only other paths are
        // collected as extra failures.
        for (NoxFileConvertInfo* r : qAsConst(m_tracked)) {
            if (auto* d = dynamic_cast<NoxFileDownloadInfo*>(r); d && d->localPath() == path)
                return;
        }
        m_otherFailures << path;
    });
    return m_operator;
}

QString NoxCliRunner::recordKey(const NoxFileConvertInfo* record) const
{
    // The record's address in hex: one key per record while it lives, so a resumed record keeps
    // its progress line.
    return QString::number(quintptr(record), 16);
}

QString NoxCliRunner::recordName(const NoxFileConvertInfo* record) const
{
    if (auto* d = dynamic_cast<const NoxFileDownloadInfo*>(record))
        return (d->remoteFile() ? d->remoteFile()->path() : QString()) + QStringLiteral(" -> ") + d->localPath();
    if (auto* u = dynamic_cast<const NoxFileUploadInfo*>(record)) {
        const QString local = u->localFile() ? u->localFile()->path() : QString();
        return local + QStringLiteral(" -> ") + joinRemote(u->remotePath(), QFileInfo(local).fileName());
    }
    return QString();
}

void NoxCliRunner::track(NoxFileConvertInfo* record, bool download)
{
    // Tracking the same record twice is ignored.
    if (m_tracked.contains(record))
        return;
    m_tracked << record;
    // The largest of the record's total and the file's known size. For example, a record total of
    // 0 and a remote size of 5 MB gives 5 MB, so the bar has a total before the first progress
    // event.
    qint64 total = record->totalSize();
    if (auto* d = dynamic_cast<NoxFileDownloadInfo*>(record); d && d->remoteFile())
        total = qMax(total, d->remoteFile()->size());
    if (auto* u = dynamic_cast<NoxFileUploadInfo*>(record); u && u->localFile())
        total = qMax(total, QFileInfo(u->localFile()->path()).size());
    // Lets failure messages say download or upload.
    if (download)
        m_downloads.insert(record);
    m_progress->started(recordKey(record), recordName(record), total);
}

int NoxCliRunner::waitForTransfers(int groupId)
{
    // Reports each ended record once, using m_reported, and returns whether every tracked record
    // has ended.
    const auto reportEnded = [this] {
        bool all = true;
        for (NoxFileConvertInfo* r : qAsConst(m_tracked)) {
            if (!isEnded(r)) {
                all = false;
            } else if (!m_reported.contains(r)) {
                m_reported.insert(r);
                m_progress->finished(recordKey(r), r->state() == NoxFileConvertInfo::Finished);
            }
        }
        return all;
    };
    waitUntil(
        [&] {
            // For a download group, it also waits until the group's task is gone, so files
            // announced late are tracked before the wait ends. Uploads and resume pass -1.
            const bool listed = groupId < 0 || !m_operator->findTask(groupId);
            return reportEnded() && listed;
        },
        INT_MAX);
    if (g_stopRequested) {
        m_progress->end();
        return fail(kExitFailed, QStringLiteral("stopped; what was transferred is kept, and the same command (or "
                                                "resume) goes on from there"));
    }
    int failed = 0;
    int done = 0;
    for (NoxFileConvertInfo* r : qAsConst(m_tracked)) {
        if (r->state() == NoxFileConvertInfo::Finished) {
            ++done;
            continue;
        }
        ++failed;
        // No recorded code means the task never reported an end, so the record is shown as
        // stopped.
        const auto code = m_lastCode.constFind(r->taskId());
        fail(kExitFailed, QStringLiteral("%1 failed: %2: %3")
                              .arg(m_downloads.contains(r) ? QStringLiteral("download") : QStringLiteral("upload"),
                                   recordName(r),
                                   code == m_lastCode.constEnd() ? QStringLiteral("stopped") : describeCode(*code)));
    }
    // Extra failures are upload files that got no record, folders that could not be made, and
    // download errors of untracked paths.
    for (const QString& path : qAsConst(m_otherFailures)) {
        ++failed;
        fail(kExitFailed, QStringLiteral("could not download %1").arg(path));
    }
    if (failed > 0)
        return fail(kExitFailed, QStringLiteral("%1 of %2 transfers failed; run the same command again to resume them")
                                     .arg(failed)
                                     .arg(failed + done));
    note(QStringLiteral("%1 file(s) transferred").arg(done));
    return kExitOk;
}

void NoxCliRunner::dropOrphanPartials(const QString& target, bool folder)
{
    // A temporary file whose record never reached the list (the run was killed at once) cannot
    // be resumed: nothing says which version of the file it holds. It would also make the file
    // count as already there, and be kept half for good; so it goes, and the file comes anew.
    QSet<QString> owned;
    // Paths are cleaned on both sides so a record's partial path and a found file compare equal.
    for (NoxFileDownloadInfo* record : m_operator->downloadList())
        owned.insert(QDir::cleanPath(record->partialPath()));
    QStringList partials;
    const QString suffix = QLatin1String(NoxFileDownloadInfo::kPartialSuffix);
    if (folder) {
        // For a folder, every partial file below it counts, hidden ones too; for a file, only its
        // own partial.
        QDirIterator it(target, {QLatin1Char('*') + suffix}, QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            partials << QDir::cleanPath(it.next());
    } else if (QFileInfo::exists(target + suffix)) {
        partials << target + suffix;
    }
    for (const QString& partial : qAsConst(partials)) {
        if (!owned.contains(partial))
            QFile::remove(partial);
    }
}

int NoxCliRunner::download()
{
    const QStringList& args = m_options.arguments;
    const int category = args.at(0).toInt();
    // The local folder is checked before the lock and the phone are touched.
    const QFileInfo localInfo(args.last());
    if (!localInfo.exists())
        return fail(kExitFailed, QStringLiteral("no such file or folder: %1").arg(args.last()));
    if (!localInfo.isDir())
        return fail(kExitFailed, QStringLiteral("not a folder: %1").arg(args.last()));
    const QString localFolder = QDir::cleanPath(localInfo.absoluteFilePath());
    QStringList remotes;
    for (const QString& r : args.mid(1, args.size() - 2)) {
        const QString path = NoxCliOptions::remotePath(r);
        // The top of a category is refused; only folders and files inside it may be named.
        if (path == QLatin1String("/"))
            return fail(kExitUsage, QStringLiteral("name folders of category %1, not its top").arg(category));
        remotes << path;
    }
    if (const int status = takeTransferLock())
        return status;
    if (const int status = connectPhone())
        return status;

    QList<NoxRemoteFile*> entries;
    for (const QString& path : qAsConst(remotes)) {
        int code = 0;
        // Every entry is looked up before anything starts, so a missing one ends the command with
        // nothing queued.
        NoxRemoteFile* file = findRemote(category, path, &code);
        if (!file) {
            qDeleteAll(entries);
            if (code == kCodeNotFound)
                return fail(kExitFailed, QStringLiteral("no such file or folder: %1").arg(where(path, category)));
            return fail(kExitFailed,
                        QStringLiteral("cannot look up %1: %2").arg(where(path, category), describeCode(code)));
        }
        entries << file;
    }

    NoxRemoteFileOperator* op = startOperator();
    // A transfer of the same file into the same place that did not finish goes on from its
    // temporary file; --overwrite starts everything afresh.
    QList<NoxRemoteFile*> fresh;
    for (NoxRemoteFile* entry : qAsConst(entries)) {
        const QString target = localFolder + QLatin1Char('/') + entry->fileName();
        const QString remote = NoxCliOptions::remotePath(entry->path());
        bool resumed = false;
        for (NoxFileDownloadInfo* record : op->downloadList()) {
            if (!isResumable(record, m_device->deviceId()) || record->category() != category ||
                !record->remoteFile())
                continue;
            const QString recordRemote = NoxCliOptions::remotePath(record->remoteFile()->path());
            const QString recordLocal = QDir::cleanPath(record->localPath());
            // For a folder, a record matches when it lies below both the remote folder and the
            // local target. For example, remote "/DCIM" with target ".../DCIM" matches
            // "/DCIM/Camera/a.jpg" to ".../DCIM/Camera/a.jpg". For a file, both paths must be
            // equal.
            const bool inside = entry->isFolder() ? recordRemote.startsWith(remote + QLatin1Char('/')) &&
                                                        recordLocal.startsWith(target + QLatin1Char('/'))
                                                  : recordRemote == remote && recordLocal == target;
            if (!inside)
                continue;
            if (m_options.overwrite) {
                // The unfinished record is dropped, so the fresh download below replaces it.
                op->removeFailedDownload(record->taskId());
            } else {
                track(record, true);
                op->retryDownload(record->taskId());
                resumed = true;
            }
        }
        // A folder is always queued as well, so its files without a record are fetched. A single
        // file that was resumed is not queued again.
        if (!resumed || entry->isFolder())
            fresh << entry;
        // Runs after the matching records are resumed or dropped, so only partials that no listed
        // record owns are removed.
        dropOrphanPartials(target, entry->isFolder());
    }
    if (!m_tracked.isEmpty())
        note(QStringLiteral("resuming %1 unfinished download(s)").arg(m_tracked.size()));
    // Every record tracked so far was resumed, since the group's new downloads are tracked only
    // later.
    const int resumedCount = m_tracked.size();
    if (!fresh.isEmpty()) {
        connect(
            op, &NoxRemoteFileOperator::fileGroupDownloadQuery, this,
            [this, resumedCount](int id, int existing, const QString&) {
                if (id != m_groupId)
                    return;
                // For example, 7 existing files with 3 resumed records gives 4 kept files to
                // report.
                const int kept = existing - resumedCount;
                if (!m_options.overwrite && kept > 0)
                    note(QStringLiteral("%1 file(s) already there are kept (--overwrite fetches them again)").arg(kept));
                m_operator->answerGroupDownload(id, m_options.overwrite ? NoxRemoteFileOperator::kGroupModeOverwrite
                                                                        : kGroupModeKeep);
            },
            Qt::QueuedConnection);
        m_groupId = op->downloadFiles(*m_device, fresh, category, localFolder);
    }
    qDeleteAll(entries);
    return waitForTransfers(m_groupId);
}

int NoxCliRunner::upload()
{
    const QStringList& args = m_options.arguments;
    // The category is second to last, where parse placed it as a number.
    const int category = args.at(args.size() - 2).toInt();
    const QString remoteFolder = NoxCliOptions::remotePath(args.last());
    QStringList locals;
    for (const QString& l : args.mid(0, args.size() - 2)) {
        const QFileInfo info(l);
        if (!info.exists())
            return fail(kExitFailed, QStringLiteral("no such file or folder: %1").arg(l));
        // Absolute and cleaned, so it compares with the cleaned local paths of upload records.
        locals << QDir::cleanPath(info.absoluteFilePath());
    }
    if (const int status = takeTransferLock())
        return status;
    if (const int status = connectPhone())
        return status;
    // The destination must be an existing folder, unless it is the top.
    if (remoteFolder != QLatin1String("/")) {
        int code = 0;
        NoxRemoteFile* folder = findRemote(category, remoteFolder, &code);
        const bool isFolder = folder && folder->isFolder();
        delete folder;
        if (code == kCodeNotFound || (code == 0 && !isFolder))
            return fail(kExitFailed, QStringLiteral("no such folder: %1").arg(where(remoteFolder, category)));
        if (code != 0)
            return fail(kExitFailed,
                        QStringLiteral("cannot look up %1: %2").arg(where(remoteFolder, category), describeCode(code)));
    }

    NoxRemoteFileOperator* op = startOperator();
    int resumed = 0;
    // Resumes the first unfinished record for the same phone, category, local file and phone
    // folder. Otherwise it starts a new upload, and the new record is taken to be the last in the
    // list. When the list does not grow, the file counts as failed.
    const auto uploadOne = [&](const QString& path, const QString& folder) {
        for (NoxFileUploadInfo* record : op->uploadList()) {
            if (isResumable(record, m_device->deviceId()) && record->category() == category &&
                record->localFile() && QDir::cleanPath(record->localFile()->path()) == path &&
                NoxCliOptions::remotePath(record->remotePath()) == folder) {
                track(record, false);
                op->retryUpload(record->taskId());
                ++resumed;
                return;
            }
        }
        const int before = op->uploadList().size();
        op->uploadFile(path, category, folder, *m_device);
        const QList<NoxFileUploadInfo*> after = op->uploadList();
        if (after.size() > before)
            track(after.last(), false);
        else
            m_otherFailures << path;
    };
    // Folders are made on the phone one after the other, parents first, before their files go.
    std::function<void(const QString&, const QString&)> uploadTree = [&](const QString& dir, const QString& parent) {
        // The phone folder takes the local folder's name under parent. 409 means it already
        // exists, which is fine; any other failure skips the whole subtree and counts as one
        // failure.
        const QString remote = joinRemote(parent, QFileInfo(dir).fileName());
        const int code = requestCode([&](int id, std::function<void(int)> done) {
            NoxClientHelper::instance()->newFolderV2(id, m_url, category, remote, [done](int, int c) { done(c); });
        });
        if (code != 0 && code != kCodeExists) {
            fail(kExitFailed, QStringLiteral("cannot make the folder %1: %2").arg(where(remote, category),
                                                                                 describeCode(code)));
            m_otherFailures << dir;
            return;
        }
        const QFileInfoList children = QDir(dir).entryInfoList(
            QDir::Files | QDir::AllDirs | QDir::NoDotAndDotDot | QDir::NoSymLinks | QDir::Hidden, QDir::Name);
        for (const QFileInfo& child : children) {
            // Checked between children, so a stop ends a long walk early.
            if (g_stopRequested)
                return;
            if (child.isDir())
                uploadTree(child.absoluteFilePath(), remote);
            else
                uploadOne(QDir::cleanPath(child.absoluteFilePath()), remote);
        }
    };
    for (const QString& path : qAsConst(locals)) {
        if (QFileInfo(path).isDir())
            uploadTree(path, remoteFolder);
        else
            uploadOne(path, remoteFolder);
    }
    if (resumed > 0)
        note(QStringLiteral("resuming %1 unfinished upload(s)").arg(resumed));
    return waitForTransfers(-1);
}

int NoxCliRunner::resume()
{
    NoxRemoteFileOperator* op = startOperator();
    const QString device = m_device->deviceId();
    // Every unfinished record of this phone is taken up, whatever its category or paths.
    for (NoxFileDownloadInfo* record : op->downloadList()) {
        if (isResumable(record, device)) {
            track(record, true);
            op->retryDownload(record->taskId());
        }
    }
    for (NoxFileUploadInfo* record : op->uploadList()) {
        if (isResumable(record, device)) {
            track(record, false);
            op->retryUpload(record->taskId());
        }
    }
    // Nothing unfinished for this phone is not an error.
    if (m_tracked.isEmpty()) {
        note(QStringLiteral("nothing to resume for the phone %1").arg(device));
        return kExitOk;
    }
    return waitForTransfers(-1);
}
