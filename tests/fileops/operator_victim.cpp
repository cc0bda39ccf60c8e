// Runs one download or upload through the remote file operator until it is killed (or the
// transfer ends). Prints "running" once the transfer has started and its record is on disk,
// and "done <failed>" at the end.
//
//   nox_operator_victim download <phone url> <device id> <owner> <category> <remote path> <size> <local folder>
//   nox_operator_victim upload   <phone url> <device id> <owner> <category> <local file> <remote folder>
#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <QUrl>

#include "NoxBaseFacility.h"
#include "NoxClientHelper.h"
#include "NoxRemoteFile.h"
#include "NoxRemoteFileOperator.h"
#include "NoxSettings.h"
#include "NoxTransferListWriter.h"

namespace {

constexpr int kExitUsage = 2;
constexpr int kExitHandshake = 3;
constexpr int kHandshakeTaskId = 92000000;
// "type" of a file of no known kind.
constexpr int kWireOther = 700;
// Past the delay after which a change of state reaches the list on disk.
constexpr int kRecordOnDiskMs = NoxTransferListWriter::kStateDelayMs + 150;

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    NoxSettings::applyApplicationIdentity();
    const QStringList args = app.arguments().mid(1);
    const bool download = args.value(0) == QLatin1String("download") && args.size() == 8;
    const bool upload = args.value(0) == QLatin1String("upload") && args.size() == 7;
    if (!download && !upload) {
        std::fprintf(stderr, "usage: see the head of operator_victim.cpp\n");
        return kExitUsage;
    }
    const QUrl url(args.at(1));
    NoxBaseFacility device(QStringLiteral("owner"), args.at(3).toInt(), 2, args.at(2), url.host(), url.port());
    device.setIsLocal(true);
    const int category = args.at(4).toInt();

    int handshake = -1;
    NoxClientHelper::instance()->desktopStartConnect(kHandshakeTaskId, device.url(),
                                                     [&](int, int code, QString, QString, int, int) {
                                                         handshake = code;
                                                         app.exit(0);
                                                     });
    QTimer::singleShot(8000, &app, [&app] { app.exit(0); });
    app.exec();
    if (handshake != 0) {
        std::fprintf(stderr, "hand-shake failed: %d\n", handshake);
        return kExitHandshake;
    }

    NoxRemoteFileOperator* op = NoxRemoteFileOperator::instance();
    const NoxRemoteFileOperator::Route route{true, true, device.url(), QStringLiteral("owner"),
                                             QStringLiteral("phone")};
    op->setRouteLookup([route](int, const QString&) { return route; });
    QObject::connect(op, &NoxRemoteFileOperator::allDownloadsSuccessV2, &app, [](int failed) {
        std::printf("done %d\n", failed);
        QCoreApplication::exit(0);
    });
    QObject::connect(op, &NoxRemoteFileOperator::allUploadSuccessV2, &app, [](int failed) {
        std::printf("done %d\n", failed);
        QCoreApplication::exit(0);
    });

    if (download) {
        auto* file = new NoxRemoteFile(QString(), args.at(5), kWireOther, args.at(6).toLongLong(), 0);
        op->downloadFiles(device, {file}, category, args.at(7));
        delete file;
    } else {
        op->uploadFile(args.at(5), category, args.at(6), device);
    }

    QElapsedTimer clock;
    clock.start();
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        if (op->runningTransfers() > 0 && clock.elapsed() >= kRecordOnDiskMs) {
            say("running");
            watch.stop();
        }
    });
    watch.start(20);
    const int status = app.exec();
    NoxRemoteFileOperator::destroyInstance();
    NoxClientHelper::destroyInstance();
    return status;
}
