// Transfers killed with SIGKILL at random moments: each trial runs a download or an upload
// through the operator in a separate process against a throttled phone peer, kills it,
// restarts the operator here, checks how the transfer is listed, retries it and compares the
// result with the source byte for byte.
//
//     bench_crash_trials [trials, default 100] [seed, default the time]
//
// Build it in a release build without sanitizers.

#include <cstdio>

#include <QCoreApplication>
#include <QDateTime>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "NoxCrashTrial.h"
#include "NoxPeerProcess.h"
#include "NoxTestHome.h"

namespace {
const QString kPhoneId = QStringLiteral("CRASHPHONE02");
constexpr int kOwner = 4244;
constexpr qint64 kMiB = 1024 * 1024;
} // namespace

int main(int argc, char** argv)
{
    NoxTestHome home;
    QCoreApplication app(argc, argv);
    const int trials = argc > 1 ? QByteArray(argv[1]).toInt() : 100;
    const quint32 seed = argc > 2 ? QByteArray(argv[2]).toUInt() : quint32(QDateTime::currentMSecsSinceEpoch());
    QRandomGenerator random(seed);

    QTemporaryDir dir;
    NoxPeerProcess phone(NoxPeerProcess::kPhone);
    NoxCrashTrial::Setup setup;
    setup.phone = &phone;
    setup.phoneId = kPhoneId;
    setup.owner = kOwner;
    setup.phoneStorage = dir.path() + QStringLiteral("/phone");
    setup.work = dir.path() + QStringLiteral("/work");
    if (!phone.start({QStringLiteral("--storage"), setup.phoneStorage, QStringLiteral("--device-id"), kPhoneId,
                      QStringLiteral("--owner-id"), QString::number(kOwner)})) {
        std::fprintf(stderr, "phone peer: %s\n", qPrintable(phone.errorString()));
        return 1;
    }
    std::printf("%d trials, seed %u\n", trials, seed);

    int identical = 0;
    int killed = 0;
    int listedRight = 0;
    int resumedRight = 0;
    int errors = 0;
    for (int i = 0; i < trials; ++i) {
        const bool download = random.bounded(2) == 0;
        // Downloads: 8 MiB at 4 MiB/s; uploads: 32 MiB at 16 MiB/s (past the socket buffers).
        setup.size = download ? 8 * kMiB : 32 * kMiB;
        setup.bytesPerSecond = int(download ? 4 * kMiB : 16 * kMiB);
        const int killAfterMs = int(random.bounded(2300));
        const auto kind = download ? NoxCrashTrial::Kind::Download : NoxCrashTrial::Kind::Upload;
        const NoxCrashTrial::Result r = NoxCrashTrial::run(setup, kind, killAfterMs, seed + quint32(i));
        // A download comes back paused at the bytes of its partial file; an upload comes
        // back paused and goes on from what the phone staged.
        const bool listedOk = r.finishedFirst || (r.listed && r.paused && (download ? r.haveRead == r.onDisk : true));
        // An upload cut during the last part's hand-over may go on a little before what the
        // phone staged (the phone cuts its part back to the offset it is sent).
        const bool resumedOk = r.finishedFirst || (download ? r.resumedAt == r.onDisk
                                                            : r.resumedAt >= 0 && r.resumedAt <= r.phoneHeld);
        identical += r.identical ? 1 : 0;
        killed += r.killed ? 1 : 0;
        listedRight += listedOk ? 1 : 0;
        resumedRight += resumedOk ? 1 : 0;
        errors += r.error.isEmpty() ? 0 : 1;
        std::printf("%3d %-8s kill at %4d ms: %-9s haveRead %9lld held %9lld resumed at %9lld  %s%s%s\n", i + 1,
                    download ? "download" : "upload", killAfterMs,
                    r.finishedFirst ? "finished" : (r.killed ? "killed" : "?"), r.haveRead,
                    download ? r.onDisk : r.phoneHeld, r.resumedAt, r.identical ? "identical" : "DIFFERENT",
                    r.error.isEmpty() ? "" : "  ", qPrintable(r.error));
        std::fflush(stdout);
    }
    std::printf("\nidentical %d/%d, killed mid-transfer %d, listed paused at the bytes held %d/%d, "
                "resumed from them %d/%d, errors %d\n",
                identical, trials, killed, listedRight, trials, resumedRight, trials, errors);
    return identical == trials && errors == 0 ? 0 : 1;
}
