// A folder of many small files downloaded through the remote file operator, against a loop
// of curl over the same files from the same phone peer (one curl process per file, as a
// script would).
//
//     bench_folder_download [files, default 10000] [bytes per file, default 4096]
//
// Build it in a release build without sanitizers; it needs curl.

#include <cstdio>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include "NoxBaseFacility.h"
#include "NoxBenchCpu.h"
#include "NoxClientHelper.h"
#include "NoxLocalDevice.h"
#include "NoxPeerProcess.h"
#include "NoxPhoneHandshake.h"
#include "NoxRemoteFile.h"
#include "NoxRemoteFileOperator.h"
#include "NoxTestHome.h"

namespace {

const QString kPhoneId = QStringLiteral("BENCHPHONE02");
constexpr int kOwner = 10001;
constexpr int kCategory = 1;

// Byte i of file index is (index * 131 + i * 7) & 0xff, so each file's pattern is fixed by its
// index. For example, index 2 at byte 3 gives 262 + 21 = 283, which becomes 27. The phone's files
// and both checks call this with the same arguments.
QByteArray contentOf(int index, int size)
{
    // Uninitialized skips the zero fill, since the loop below sets every byte.
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((index * 131 + i * 7) & 0xff);
    return bytes;
}

// Zero-padded to five digits: index 42 gives "f00042.bin". The same name is used on the phone, in
// the curl script and in the checks.
QString nameOf(int index)
{
    return QStringLiteral("f%1.bin").arg(index, 5, 10, QLatin1Char('0'));
}

// Files of the folder whose bytes are the source's.
int identicalFiles(const QString& folder, int count, int size)
{
    // A file that is missing or cannot be opened counts as different, because the failed open()
    // short-circuits the comparison.
    int same = 0;
    for (int i = 0; i < count; ++i) {
        QFile f(folder + QLatin1Char('/') + nameOf(i));
        same += f.open(QIODevice::ReadOnly) && f.readAll() == contentOf(i, size) ? 1 : 0;
    }
    return same;
}

QByteArray getFileBody(int index)
{
    // Compact JSON keeps the body on one line, so it can sit inside the single quotes of a script
    // line. haveRead 0 asks for the file from its first byte.
    return QJsonDocument(QJsonObject{{QStringLiteral("category"), kCategory},
                                     {QStringLiteral("path"), QStringLiteral("/bench/") + nameOf(index)},
                                     {QStringLiteral("haveRead"), 0},
                                     {QStringLiteral("checksum"), QString()},
                                     {QStringLiteral("csVersion"), -1}})
        .toJson(QJsonDocument::Compact);
}

// Runs a shell script; its wall time in seconds, or -1 when it failed.
double runScript(const QString& path)
{
    // The clock covers bash's start-up and every curl process in the script, which is what the
    // comparison is meant to include.
    QElapsedTimer clock;
    clock.start();
    QProcess shell;
    // curl's error messages reach this process's stderr, while its output goes to the -o files.
    shell.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    shell.start(QStringLiteral("bash"), {path});
    // No time limit: a hanging curl holds the benchmark.
    shell.waitForFinished(-1);
    const double seconds = clock.nsecsElapsed() / 1e9;
    // With "set -e" in the script, the first curl that fails ends it with a non-zero code, and
    // this returns -1.
    return shell.exitStatus() == QProcess::NormalExit && shell.exitCode() == 0 ? seconds : -1;
}

} // namespace

int main(int argc, char** argv)
{
    NoxTestHome home;
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 10000;
    const int size = argc > 2 ? QByteArray(argv[2]).toInt() : 4096;
    // Exit code 2 tells a missing tool apart from a failed run, which returns 1.
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
        std::fprintf(stderr, "curl is needed (Debian package curl)\n");
        return 2;
    }
    QTemporaryDir dir;
    const QString storage = dir.path() + QStringLiteral("/phone");
    // The phone peer serves storage/1 for category 1, so "/bench" on the wire is this folder.
    const QString phoneFolder = storage + QStringLiteral("/1/bench");
    QDir().mkpath(phoneFolder);
    for (int i = 0; i < count; ++i) {
        QFile f(phoneFolder + QLatin1Char('/') + nameOf(i));
        // A short write counts as a failure, so every file holds exactly size bytes before the
        // timing starts.
        if (!f.open(QIODevice::WriteOnly) || f.write(contentOf(i, size)) != size) {
            std::fprintf(stderr, "cannot write the phone's files\n");
            return 1;
        }
    }

    NoxPeerProcess phone(NoxPeerProcess::kPhone);
    if (!phone.start({QStringLiteral("--storage"), storage, QStringLiteral("--device-id"), kPhoneId,
                      QStringLiteral("--owner-id"), QString::number(kOwner)})) {
        std::fprintf(stderr, "phone peer: %s\n", qPrintable(phone.errorString()));
        return 1;
    }
    const QString url = phone.url(QStringLiteral("http"));
    // The hand-shake makes this PC known to the phone; the operator's requests and the curl loop
    // both come after it.
    if (NoxPhoneHandshake::connectLan(url) != 0) {
        std::fprintf(stderr, "the phone refused the hand-shake\n");
        return 1;
    }
    std::printf("%d files of %d bytes, one folder, phone peer on loopback\n\n", count, size);

    // The operator.
    NoxBaseFacility device(QStringLiteral("owner"), kOwner, 2, kPhoneId, QStringLiteral("127.0.0.1"),
                           phone.port(QStringLiteral("http")));
    device.setIsLocal(true);
    NoxRemoteFileOperator* op = NoxRemoteFileOperator::instance();
    const NoxRemoteFileOperator::Route route{true, true, url, QStringLiteral("owner"), QStringLiteral("phone")};
    // The lookup ignores its arguments, so every request of this run takes the same route to the
    // peer's url.
    op->setRouteLookup([route](int, const QString&) { return route; });
    const QString opLocal = dir.path() + QStringLiteral("/operator");
    QDir().mkpath(opLocal);
    // Starts at -1, so if no result arrives, the exit check (failed == 0) cannot pass.
    int failed = -1;
    QEventLoop loop;
    QObject::connect(op, &NoxRemoteFileOperator::allDownloadsSuccessV2, &loop, [&](int f) {
        failed = f;
        loop.quit();
    });
    // Only this process's CPU time is counted; the phone peer's work is not included.
    const double cpuBefore = NoxBenchCpu::ownSeconds();
    QElapsedTimer clock;
    clock.start();
    // The whole folder goes in as one entry of size 0, and the operator lists and fetches its
    // files itself.
    auto* folder = new NoxRemoteFile(QString(), QStringLiteral("/bench"), NoxRemoteFile::WireFolder, 0, 0);
    op->downloadFiles(device, {folder}, kCategory, opLocal);
    delete folder;
    // Runs until allDownloadsSuccessV2 quits it; there is no time limit.
    loop.exec();
    const double opSeconds = clock.nsecsElapsed() / 1e9;
    const double opCpu = NoxBenchCpu::ownSeconds() - cpuBefore;
    // The folder keeps its name under the local target, hence "/bench".
    const int opSame = identicalFiles(opLocal + QStringLiteral("/bench"), count, size);
    NoxRemoteFileOperator::destroyInstance();

    // A loop of curl, one process per file.
    const QString pcId = NoxLocalDevice::instance()->deviceName();
    const QString curlLocal = dir.path() + QStringLiteral("/curl");
    QDir().mkpath(curlLocal);
    QFile loopScript(dir.path() + QStringLiteral("/loop.sh"));
    loopScript.open(QIODevice::WriteOnly);
    // curl's -f makes an HTTP error a non-zero exit, which set -e turns into the script's failure.
    loopScript.write("set -e\n");
    for (int i = 0; i < count; ++i) {
        loopScript.write(QStringLiteral("curl -sf -X POST -H 'deviceId: %1' -H 'Content-Type: application/json' "
                                        "--data-binary '%2' -o '%3/%4' '%5/file/v2/getFile'\n")
                             .arg(pcId, QString::fromUtf8(getFileBody(i)), curlLocal, nameOf(i), url)
                             .toUtf8());
    }
    loopScript.close();
    // Writing the script is not timed; only running it is.
    const double loopSeconds = runScript(loopScript.fileName());
    const int loopSame = identicalFiles(curlLocal, count, size);

    std::printf("%-34s %8.2f s  %6.0f files/s  cpu %.2f s  identical %d/%d  failed %d\n", "operator (folder download)",
                opSeconds, count / opSeconds, opCpu, opSame, count, failed);
    std::printf("%-34s %8.2f s  %6.0f files/s  identical %d/%d\n", "curl loop (a process per file)", loopSeconds,
                count / loopSeconds, loopSame, count);
    // Above 1.00 means the operator is faster. For example, loop 20 s and operator 8 s gives 2.50.
    std::printf("\ncurl loop / operator   %.2f (target >= 1.00)\n", loopSeconds / opSeconds);
    NoxClientHelper::destroyInstance();
    // Exit 0 only when both ways gave every file byte for byte and the operator reported no failed
    // file.
    return opSame == count && loopSame == count && failed == 0 ? 0 : 1;
}
