// Throughput, CPU time and memory of the device file client's transfers against the phone
// peer, with curl on the same peer as the reference, and the download through the relay.
//
//     bench_transfers [size in MiB, default 1024]
//
// Build it in a release build without sanitizers; it needs curl.

#include <cstdio>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkCookie>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "NoxBenchCpu.h"
#include "NoxClientHelper.h"
#include "NoxCloudTestPeer.h"
#include "NoxFileChecksum.h"
#include "NoxLocalDevice.h"
#include "NoxNetworkObject.h"
#include "NoxServerConfig.h"
#include "NoxPeerProcess.h"
#include "NoxTestHome.h"
#include "NoxUser.h"

namespace {

// Passed to the phone peer through phoneArguments and used again for the relay connection, the
// relayed download and curl's toDeviceId header.
const QString kPhoneId = QStringLiteral("BENCHPHONE01");
// Sent with every relayed request, including connectOpen, getFileV3 and curl's toDeviceType
// header.
constexpr int kPhoneType = 2;
constexpr qint64 kMiB = 1024 * 1024;

// The peers whose CPU time each run reports.
qint64 g_phonePid = 0;
// Both stay 0 until main sets them. processSeconds returns 0 for a pid of 0 or less, so any
// reading taken earlier is 0.
qint64 g_cloudPid = 0;

// Kilobytes of a line of /proc/self/status ("VmRSS", "VmHWM").
qint64 statusKiB(const char* key)
{
    // A line reads like "VmRSS:    81234 kB". The key passed in includes the colon, one more
    // character is skipped, and the first word after trimming gives 81234. Returns -1 when the
    // file or the line is absent.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(int(qstrlen(key)) + 1).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// The peak is reset per run, so that each run's growth is its own.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // Writing "5" to clear_refs is the Linux way to set VmHWM back to the current RSS. If the file
    // cannot be opened, the peak of an earlier run carries over.
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// cpu and peakGrowthMiB stay at -1 for curl runs, which measure neither, and print() checks cpu to
// choose its layout.
struct Run
{
    QString name;
    double seconds = 0;
    double cpu = -1;
    double peakGrowthMiB = -1;
    double phoneCpu = 0;
    double cloudCpu = 0;
    bool ok = false;
};

// size is always whole MiB here, since main multiplies by kMiB. The loop writes whole blocks, so
// any other size would be rounded up to the next MiB.
void writeBigFile(const QString& path, qint64 size)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    QByteArray block(int(kMiB), Qt::Uninitialized);
    // The seed is fixed, so every run writes the same bytes. Each byte is the top byte of a linear
    // congruential step.
    quint32 state = 12345;
    for (int i = 0; i < block.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        block[i] = char(state >> 24);
    }
    for (qint64 done = 0; done < size; done += kMiB) {
        // char() keeps only the low 8 bits of the block number.
        block[0] = char(done / kMiB); // no two blocks alike
        file.write(block);
    }
}

// Returns an empty array when the file cannot be opened or read.
QByteArray md5Of(const QString& path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Md5);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result().toHex();
}

// Runs a client transfer: start() sends it with the result callback given; the run ends
// with the callback.
Run clientRun(const QString& name, const std::function<void(NoxClientHelper::CodeCallback)>& start)
{
    // Both the peak and the RSS it is compared with are taken before start(), so the growth
    // includes whatever the transfer allocates and keeps.
    Run run;
    run.name = name;
    int code = -999;
    // RSS is read before the peak is reset; afterwards VmHWM starts from at least this value.
    const qint64 rssBefore = statusKiB("VmRSS:");
    resetPeak();
    const double cpuBefore = NoxBenchCpu::ownSeconds();
    // The peers' CPU counts only as the difference between a reading before and after, taken from
    // /proc.
    const double phoneBefore = NoxBenchCpu::processSeconds(g_phonePid);
    const double cloudBefore = NoxBenchCpu::processSeconds(g_cloudPid);
    QElapsedTimer timer;
    timer.start();
    // -999 serves as "no result yet"; any other code ends the wait, and only 0 counts as success.
    start([&code](int, int result) { code = result; });
    // Sleeps until an event comes: the form with a time limit drops WaitForMoreEvents and
    // spins, which would take a core from the peers and count as the client's CPU time.
    while (code == -999)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    run.seconds = timer.nsecsElapsed() / 1e9;
    run.cpu = NoxBenchCpu::ownSeconds() - cpuBefore;
    run.phoneCpu = NoxBenchCpu::processSeconds(g_phonePid) - phoneBefore;
    run.cloudCpu = NoxBenchCpu::processSeconds(g_cloudPid) - cloudBefore;
    // KiB to MiB. For example, RSS 80000 KiB before and VmHWM 112768 KiB after gives 32.0 MiB.
    run.peakGrowthMiB = double(statusKiB("VmHWM:") - rssBefore) / 1024.0;
    run.ok = code == 0;
    if (!run.ok)
        std::fprintf(stderr, "%s: code %d\n", qPrintable(name), code);
    return run;
}

// curl's CPU and memory belong to its own process, which ownSeconds and /proc/self do not see, so
// cpu and peakGrowthMiB stay -1.
Run curlRun(const QString& name, const QStringList& arguments)
{
    Run run;
    run.name = name;
    QProcess curl;
    const double phoneBefore = NoxBenchCpu::processSeconds(g_phonePid);
    const double cloudBefore = NoxBenchCpu::processSeconds(g_cloudPid);
    QElapsedTimer timer;
    timer.start();
    curl.start(QStringLiteral("curl"), arguments);
    // Blocks without running this process's events; the peers are separate processes and go on
    // serving.
    curl.waitForFinished(-1);
    run.seconds = timer.nsecsElapsed() / 1e9;
    run.phoneCpu = NoxBenchCpu::processSeconds(g_phonePid) - phoneBefore;
    run.cloudCpu = NoxBenchCpu::processSeconds(g_cloudPid) - cloudBefore;
    run.ok = curl.exitStatus() == QProcess::NormalExit && curl.exitCode() == 0;
    if (!run.ok)
        std::fprintf(stderr, "%s: %s\n", qPrintable(name), curl.readAllStandardError().constData());
    return run;
}

void print(const Run& run, qint64 size)
{
    // Rate in MiB/s. For example, 1024 MiB in 2 s gives 512.0.
    std::printf("%-34s %8.2f s %9.1f MiB/s", qPrintable(run.name), run.seconds, double(size) / kMiB / run.seconds);
    if (run.cpu >= 0)
        std::printf("   cpu %5.2f s   peak memory growth %6.1f MiB", run.cpu, run.peakGrowthMiB);
    else
        std::printf("%43s", "");
    std::printf("   peers' cpu: phone %5.2f s, cloud %5.2f s", run.phoneCpu, run.cloudCpu);
    std::printf("%s\n", run.ok ? "" : "   FAILED");
}

} // namespace

int main(int argc, char** argv)
{
    NoxTestHome home;
    QCoreApplication app(argc, argv);
    // The argument is in MiB. For example, "64" gives 67108864 bytes.
    const qint64 size = (argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024) * kMiB;
    if (QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty()) {
        std::fprintf(stderr, "curl is needed (Debian package curl)\n");
        return 2;
    }
    QTemporaryDir dir;
    const QString storage = dir.path() + QStringLiteral("/phone");
    const QString local = dir.path() + QStringLiteral("/local");
    QDir().mkpath(local);

    // The cloud peer starts first, because phoneArguments builds the phone's command line from it.
    NoxCloudTestPeer cloud;
    if (!cloud.start()) {
        std::fprintf(stderr, "cloud peer: %s\n", qPrintable(cloud.peer.errorString()));
        return 1;
    }
    NoxPeerProcess phone(NoxPeerProcess::kPhone);
    if (!phone.start(cloud.phoneArguments(storage, kPhoneId))) {
        std::fprintf(stderr, "phone peer: %s\n", qPrintable(phone.errorString()));
        return 1;
    }
    g_phonePid = phone.processId();
    g_cloudPid = cloud.peer.processId();
    const QString url = phone.url(QStringLiteral("http"));
    // Category 1 lives under storage/1, so the transfers ask for category 1 and "/big.bin".
    const QString source = storage + QStringLiteral("/1/big.bin");
    writeBigFile(source, size);
    // This digest is the reference for every content check below.
    const QByteArray sourceMd5 = md5Of(source);

    // Relayed requests run under the signed-in user's session.
    if (!NoxCloudTestPeer::signIn()) {
        std::fprintf(stderr, "the cloud peer did not sign the user in\n");
        return 1;
    }
    NoxClientHelper* helper = NoxClientHelper::instance();
    // The phone serves a PC that made itself known: on the LAN and through the relay.
    int connected = 0;
    helper->desktopStartConnect(1, url, [&connected](int, int code, QString, QString, int, int) {
        connected += code == 0;
    });
    QElapsedTimer wait;
    wait.start();
    helper->connectOpen(2, NoxCloudTestPeer::kUserId, kPhoneId, kPhoneType, [&connected](int, int code) {
        connected += code == 0;
    });
    // The services' time-out timers wake this wait at least once a second.
    while (connected < 2 && wait.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (connected < 2) {
        std::fprintf(stderr, "the peers did not take the PC\n");
        return 1;
    }
    const QString pcId = NoxLocalDevice::instance()->deviceName();
    // Every curl run sends the same headers: this PC's device name, device type 0 and the
    // signed-in user's id.
    const QStringList curlHeaders{QStringLiteral("-H"), QStringLiteral("deviceId: ") + pcId,
                                  QStringLiteral("-H"), QStringLiteral("deviceType: 0"),
                                  QStringLiteral("-H"), QStringLiteral("noxuid: %1").arg(NoxCloudTestPeer::kUserId)};

    std::printf("file size %.0f MiB\n", double(size) / kMiB);
    // Downloads.
    const QString clientTarget = local + QStringLiteral("/client.bin");
    const Run clientDown = clientRun(QStringLiteral("download, client (LAN)"), [&](auto result) {
        // The CodeCallback from clientRun is passed through as the transfer's result callback,
        // which ends the run.
        helper->getFileV2(10, url, 1, QStringLiteral("/big.bin"), clientTarget, QString(), -1, nullptr, result);
    });
    const bool clientSame = md5Of(clientTarget) == sourceMd5;
    // Each downloaded copy is removed after its check to free the disk, except relayTarget.
    QFile::remove(clientTarget);
    const QString curlTarget = local + QStringLiteral("/curl.bin");
    // The same getFile request the client makes, as a JSON POST to the phone.
    const Run curlDown = curlRun(QStringLiteral("download, curl (LAN)"),
                                 QStringList{QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-X"),
                                             QStringLiteral("POST"), QStringLiteral("-o"), curlTarget,
                                             QStringLiteral("-H"), QStringLiteral("Content-Type: application/json"),
                                             QStringLiteral("-d"),
                                             QStringLiteral("{\"category\":1,\"path\":\"/big.bin\",\"haveRead\":0,"
                                                            "\"checksum\":\"\",\"csVersion\":-1}")} +
                                     curlHeaders + QStringList{url + QStringLiteral("/file/v2/getFile")});
    QFile::remove(curlTarget);
    const QString relayTarget = local + QStringLiteral("/relay.bin");
    const Run relayDown = clientRun(QStringLiteral("download, client (relay)"), [&](auto result) {
        helper->getFileV3(11, NoxCloudTestPeer::kUserId, kPhoneId, kPhoneType, 1, QStringLiteral("/big.bin"),
                          relayTarget, QString(), -1, nullptr, result);
    });
    // relayTarget is kept: it is the source of the checksum and of both uploads below.
    const bool relaySame = md5Of(relayTarget) == sourceMd5;
    // curl through the same relay, with the session's cookies: what the peers and this machine
    // allow a relayed download at all.
    const QString relayUrl = NoxServerConfig::relayUrl();
    QStringList cookies;
    // The session's cookies for the relay, joined as "a=1; b=2" for curl's -b, so curl runs as the
    // signed-in user.
    for (const QNetworkCookie& cookie : NoxNetworkObject::instance()->cookiesForUrl(relayUrl))
        cookies << QString::fromLatin1(cookie.toRawForm(QNetworkCookie::NameAndValueOnly));
    const QString curlRelayTarget = local + QStringLiteral("/curl-relay.bin");
    const Run curlRelayDown = curlRun(
        QStringLiteral("download, curl (relay)"),
        QStringList{QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("--http1.1"), QStringLiteral("--cacert"),
                    QStringLiteral(NOXDISK_DEV_CA_CERT_PATH), QStringLiteral("-o"), curlRelayTarget,
                    QStringLiteral("-b"), cookies.join(QStringLiteral("; ")), QStringLiteral("-H"),
                    QStringLiteral("Content-Type: application/json"), QStringLiteral("-H"),
                    QStringLiteral("toUid: %1").arg(NoxCloudTestPeer::kUserId), QStringLiteral("-H"),
                    QStringLiteral("toDeviceId: ") + kPhoneId, QStringLiteral("-H"),
                    QStringLiteral("toDeviceType: %1").arg(kPhoneType), QStringLiteral("-d"),
                    QStringLiteral("{\"cmd\":\"getFile\",\"category\":1,\"path\":\"/big.bin\",\"haveRead\":0,"
                                   "\"checksum\":\"\",\"csVersion\":-1}")} +
            curlHeaders + QStringList{relayUrl + QStringLiteral("/noxdisk/noxdisk/operation")});
    const bool curlRelaySame = md5Of(curlRelayTarget) == sourceMd5;
    QFile::remove(curlRelayTarget);

    // Uploads of the same file back into another folder.
    QDir().mkpath(storage + QStringLiteral("/1/up"));
    // Checksum version 1, the same version as curl's csVersion header below.
    const QString checksum = fileChecksum(relayTarget, 1);
    // Where the streaming part ended and the in-memory last part began.
    QObject::connect(helper, QOverload<int, qlonglong, int, QString>::of(&NoxClientHelper::uploadConvertInfo),
                     [size](int id, qlonglong offset, int, QString) {
                         // Only the client upload, request id 12, is reported. For example, size
                         // 1024 MiB and offset 1000 MiB prints 1000.0 held and 24.0 in memory.
                         if (id == 12)
                             std::printf("upload hand-over: the phone held %.1f MiB, %.1f MiB went in memory\n",
                                         double(offset) / kMiB, double(size - offset) / kMiB);
                     });
    const Run clientUp = clientRun(QStringLiteral("upload, client (LAN)"), [&](auto result) {
        helper->uploadFileV2(12, url, NoxClientHelper::UploadForm::Streaming, relayTarget, 1, QStringLiteral("/up"), 0,
                             0, 1, checksum, QStringLiteral("bench-client"), nullptr, result);
    });
    // The upload keeps the local file's name, so it lands as up/relay.bin. It is removed before
    // curl sends a file of the same name.
    const bool uploadSame = md5Of(storage + QStringLiteral("/1/up/relay.bin")) == sourceMd5;
    QFile::remove(storage + QStringLiteral("/1/up/relay.bin"));
    // "Expect:" with no value stops curl from waiting for 100-continue. The path header carries
    // "/up" in base64, and size gives the whole file. curl's upload is timed but not checked for
    // content.
    const Run curlUp = curlRun(
        QStringLiteral("upload, curl (LAN)"),
        QStringList{QStringLiteral("-s"), QStringLiteral("-f"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                    QStringLiteral("-H"), QStringLiteral("Expect:"), QStringLiteral("-H"), QStringLiteral("category: 1"),
                    QStringLiteral("-H"), QStringLiteral("path: ") + QString::fromLatin1(QByteArray("/up").toBase64()),
                    QStringLiteral("-H"), QStringLiteral("size: %1").arg(size), QStringLiteral("-H"),
                    QStringLiteral("offset: 0"), QStringLiteral("-H"), QStringLiteral("checksum: ") + checksum,
                    QStringLiteral("-H"), QStringLiteral("valid: 0"), QStringLiteral("-H"), QStringLiteral("csVersion: 1"),
                    QStringLiteral("-H"), QStringLiteral("uploadFid: bench-curl"), QStringLiteral("-F"),
                    QStringLiteral("files[]=@") + relayTarget} +
            curlHeaders + QStringList{url + QStringLiteral("/file/v2/uploadFile")});

    std::printf("\n");
    print(clientDown, size);
    print(curlDown, size);
    print(relayDown, size);
    print(curlRelayDown, size);
    print(clientUp, size);
    print(curlUp, size);
    // curl's time over the client's, so 1.00 means equal and more means the client is faster. For
    // example, curl 2.0 s and client 2.1 s gives 0.95.
    std::printf("\ndownload client/curl   %.2f (target >= 0.95)\n", curlDown.seconds / clientDown.seconds);
    std::printf("upload client/curl     %.2f (target >= 0.90)\n", curlUp.seconds / clientUp.seconds);
    // LAN time over relay time: 0.50 means the relayed download takes twice as long.
    std::printf("relay/LAN download     %.2f (target >= 0.50); curl through the relay/LAN %.2f\n",
                clientDown.seconds / relayDown.seconds, curlDown.seconds / curlRelayDown.seconds);
    std::printf("relay client/curl      %.2f\n", curlRelayDown.seconds / relayDown.seconds);
    std::printf("peak memory growth     download %.1f MiB, relay %.1f MiB, upload %.1f MiB (target < 64)\n",
                clientDown.peakGrowthMiB, relayDown.peakGrowthMiB, clientUp.peakGrowthMiB);
    std::printf("content checked        download %s, relay %s, curl relay %s, upload %s\n",
                clientSame ? "same" : "DIFFERENT", relaySame ? "same" : "DIFFERENT",
                curlRelaySame ? "same" : "DIFFERENT", uploadSame ? "same" : "DIFFERENT");
    NoxClientHelper::destroyInstance();
    NoxUser::destroyInstance();
    // Exit 0 only when all six runs succeeded and all four content checks matched the source.
    return clientDown.ok && curlDown.ok && relayDown.ok && curlRelayDown.ok && curlRelaySame && clientUp.ok && curlUp.ok && clientSame && relaySame &&
                   uploadSame
               ? 0
               : 1;
}
