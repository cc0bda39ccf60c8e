#pragma once

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTimer>

#include "NoxClientHelper.h"
#include "NoxFileDownloadInfo.h"
#include "NoxFileUploadInfo.h"
#include "NoxPeerProcess.h"
#include "NoxRemoteFileOperator.h"
#include "NoxTestFiles.h"
#include "NoxTestHome.h"
#include "NoxTransferListFile.h"

// One crash trial: a separate process downloads (or uploads) a file through the operator
// from a throttled phone peer and is killed with SIGKILL; then this process starts the
// operator afresh the way the program restarts, checks how the transfer is listed, retries
// it at full speed and compares the result with the source byte for byte. Shared by the
// test suite (a few kill points) and the trial tool under bench/ (many).
namespace NoxCrashTrial {

enum class Kind
{
    Download,
    Upload,
};

struct Setup
{
    NoxPeerProcess* phone = nullptr;
    QString phoneId;
    int owner = 0;
    QString phoneStorage; // the peer's --storage
    QString work;         // a folder of this trial's own
    qint64 size = 4 << 20;
    int bytesPerSecond = 2 << 20;
};

struct Result
{
    bool killed = false;     // the process was still transferring when killed
    bool finishedFirst = false; // it had finished the transfer before the kill
    bool listed = false;     // the restart listed the transfer
    bool paused = false;     // ... as paused
    qint64 haveRead = -1;    // ... at this many bytes
    qint64 onDisk = -1;      // bytes of the partial download on disk (downloads)
    qint64 phoneHeld = -1;   // bytes of the upload the phone staged (uploads)
    qint64 resumedAt = -1;   // where the retry started: its download's haveRead, its upload's offset
    bool identical = false;  // the retried transfer came out byte-identical
    QString error;
};

constexpr int kCategory = 1;

inline void spin(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Waits for one of the operator's all-done signals.
inline int waitAllDone(NoxRemoteFileOperator* op, Kind kind, int timeoutMs)
{
    int failed = -1;
    QEventLoop loop;
    auto done = [&](int f) {
        failed = f;
        loop.quit();
    };
    QMetaObject::Connection c = kind == Kind::Download
                                    ? QObject::connect(op, &NoxRemoteFileOperator::allDownloadsSuccessV2, &loop, done)
                                    : QObject::connect(op, &NoxRemoteFileOperator::allUploadSuccessV2, &loop, done);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(c);
    return failed;
}

// Runs one trial; killAfterMs counts from the moment the process reports its transfer
// running (with its record on disk).
inline Result run(const Setup& s, Kind kind, int killAfterMs, quint32 seed)
{
    Result r;
    const QByteArray source = NoxTestFiles::randomBytes(s.size, seed);
    const QString remoteFolder = QStringLiteral("/crash");
    const QString name = QStringLiteral("trial-%1.bin").arg(seed);
    const QString phonePath = s.phoneStorage + QStringLiteral("/%1%2/%3").arg(kCategory).arg(remoteFolder, name);
    const QString localFolder = s.work + QStringLiteral("/local");
    const QString localPath = localFolder + QLatin1Char('/') + name;
    QDir(s.work).removeRecursively();
    QDir(s.phoneStorage + QStringLiteral("/%1%2").arg(kCategory).arg(remoteFolder)).removeRecursively();
    QDir().mkpath(localFolder);
    QDir().mkpath(s.phoneStorage + QStringLiteral("/%1%2").arg(kCategory).arg(remoteFolder));
    QFile::remove(NoxTransferListFile::defaultPath());
    if (!NoxTestFiles::writeFile(kind == Kind::Download ? phonePath : localPath, source)) {
        r.error = QStringLiteral("cannot write the source");
        return r;
    }
    s.phone->control(QStringLiteral("reset"));
    s.phone->control(QStringLiteral("set-transfer"), {{"bytesPerSecond", s.bytesPerSecond}});

    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(s.phone->port(QStringLiteral("http")));
    QStringList args{kind == Kind::Download ? QStringLiteral("download") : QStringLiteral("upload"), url, s.phoneId,
                     QString::number(s.owner), QString::number(kCategory)};
    if (kind == Kind::Download)
        args << remoteFolder + QLatin1Char('/') + name << QString::number(s.size) << localFolder;
    else
        args << localPath << remoteFolder;

    s.phone->clearJournal();
    QProcess victim;
    victim.setProcessEnvironment(NoxTestHome::current().environment());
    victim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    victim.start(NoxTestHome::binary(QStringLiteral("nox_operator_victim")), args);
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    while (!out.contains("running\n") && !out.contains("done") && clock.elapsed() < 20000) {
        if (victim.state() == QProcess::NotRunning)
            break;
        victim.waitForReadyRead(50);
        out += victim.readAllStandardOutput();
    }
    if (!out.contains("running\n") && !out.contains("done")) {
        victim.kill();
        victim.waitForFinished(5000);
        r.error = QStringLiteral("the transfer never started: %1").arg(QString::fromUtf8(out));
        return r;
    }
    spin(killAfterMs);
    out += victim.readAllStandardOutput();
    r.finishedFirst = out.contains("done");
    if (victim.state() != QProcess::NotRunning) {
        victim.kill(); // SIGKILL
        victim.waitForFinished(5000);
        r.killed = !r.finishedFirst;
    }

    // A cut-off upload body is staged once the phone has read what arrived; the restart
    // comes after that, as a user's would.
    if (kind == Kind::Upload && r.killed) {
        s.phone->waitForJournal(
            [](const QJsonObject& e) { return e.value(QStringLiteral("event")).toString() == QLatin1String("uploadReceived"); },
            10000);
    }

    if (kind == Kind::Upload) {
        r.phoneHeld = 0;
        const QJsonArray staged = s.phone->control(QStringLiteral("status")).value(QStringLiteral("staged")).toArray();
        for (const QJsonValue& entry : staged)
            r.phoneHeld = qint64(entry.toObject().value(QStringLiteral("held")).toDouble());
    }

    // The restart.
    s.phone->control(QStringLiteral("set-transfer"), QJsonObject{});
    NoxRemoteFileOperator* op = NoxRemoteFileOperator::instance();
    const NoxRemoteFileOperator::Route route{true, true, url, QStringLiteral("owner"), QStringLiteral("phone")};
    op->setRouteLookup([route](int, const QString&) { return route; });
    NoxFileConvertInfo* record = nullptr;
    if (kind == Kind::Download) {
        const QList<NoxFileDownloadInfo*> records = op->downloadList();
        if (!records.isEmpty()) {
            record = records.first();
            r.onDisk = records.first()->partialSize();
        }
    } else {
        const QList<NoxFileUploadInfo*> records = op->uploadList();
        if (!records.isEmpty())
            record = records.first();
    }
    int taskId = -1;
    if (record) {
        r.listed = true;
        r.paused = record->state() == NoxFileConvertInfo::Paused;
        r.haveRead = record->haveRead();
        taskId = record->taskId();
    }
    s.phone->clearJournal();
    if (taskId >= 0) {
        if (kind == Kind::Download)
            op->retryDownload(taskId);
        else
            op->retryUpload(taskId);
        if (waitAllDone(op, kind, 60000) != 0)
            r.error = QStringLiteral("the retry did not finish");
    } else if (!r.finishedFirst) {
        r.error = QStringLiteral("the transfer was not listed after the restart");
    }
    NoxRemoteFileOperator::destroyInstance();
    NoxClientHelper::destroyInstance();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for (const QJsonObject& entry : s.phone->journal()) {
        if (kind == Kind::Download && entry.value(QStringLiteral("path")).toString() == QLatin1String("/file/v2/getFile")) {
            r.resumedAt = qint64(entry.value(QStringLiteral("json")).toObject().value(QStringLiteral("haveRead")).toDouble());
            break;
        }
        if (kind == Kind::Upload && entry.value(QStringLiteral("event")).toString() == QLatin1String("uploadReceived")) {
            r.resumedAt = qint64(entry.value(QStringLiteral("offset")).toDouble());
            break;
        }
    }

    const QString result = kind == Kind::Download ? localPath : phonePath;
    r.identical = NoxTestFiles::readAll(result) == source;
    return r;
}

} // namespace NoxCrashTrial
