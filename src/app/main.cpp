#include <cstdio>

#include <QApplication>
#include <QLockFile>
#include <QMessageBox>
#include <QDebug>

#include "NoxBackupOperator.h"
#include "NoxCrashHandler.h"
#include "NoxDisplay.h"
#include "NoxRemoteConnectManager.h"
#include "NoxSettings.h"
#include "NoxSharedMemory.h"
#include "NoxTermination.h"
#include "NoxShutdown.h"
#include "NoxUtils.h"

namespace {

// A copy runs but could not be told to come to the front.
constexpr int kExitRunningCopyUnreachable = 1;

// Leaving without a word would look like a start that did nothing at all. The lock is also
// taken by a noxdisk-cli transfer for as long as it runs, since it then owns the transfer
// list: that holder is named, as it ends by itself.
void tellRunningCopyUnreachable(int argc, char* argv[])
{
    const QString lockPath = NoxSharedMemory::ownerLockPath();
    qint64 pid = 0;
    QString host;
    QString holder;
    QLockFile(lockPath).getLockInfo(&pid, &host, &holder);
    const bool cliTransfer = holder.contains(QLatin1String("noxdisk-cli"), Qt::CaseInsensitive);
    if (cliTransfer)
        std::fprintf(stderr, "NoxDisk: a noxdisk-cli transfer (pid %lld) holds %s and owns the transfer list; "
                             "start again when it has finished.\n",
                     static_cast<long long>(pid), qUtf8Printable(lockPath));
    else
        std::fprintf(stderr, "NoxDisk: another copy is running (it holds %s) but does not respond; "
                             "end it and start again.\n",
                     qUtf8Printable(lockPath));
    NoxDisplay::ensureUsablePlatform();
    QApplication app(argc, argv);
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return; // nobody could click a window here
    QMessageBox::warning(nullptr, QStringLiteral("NoxDisk"),
                         cliTransfer
                             ? QStringLiteral("noxdisk-cli 正在传输文件（进程 %1），传输列表由它使用。\n请在传输完成后再启动 NoxDisk。")
                                   .arg(pid)
                             : QStringLiteral("NoxDisk 已在运行，但没有响应。\n请结束正在运行的 NoxDisk 后再启动。"));
}

} // namespace

int main(int argc, char* argv[])
{
    // Before anything else: a second copy only hands over to the running one.
    NoxSharedMemory* sharedMemory = NoxSharedMemory::instance();
    if (sharedMemory->checkAnotherInstance()) {
        const bool handedOver = sharedMemory->handedOver();
        NoxSharedMemory::destroyInstance();
        if (handedOver)
            return 0;
        tellRunningCopyUnreachable(argc, argv);
        return kExitRunningCopyUnreachable;
    }

    NoxDisplay::ensureUsablePlatform();
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling, true);
    auto* app = new QApplication(argc, argv);
    NoxSettings::applyApplicationIdentity();
    NoxCrashHandler::install(NoxUtils::dataDir() + QStringLiteral("/dump/"));
    NoxTermination::install(app);
    sharedMemory->startCheckTimer();
    // A phone whose link drops pauses its backup; without a backup service nothing runs.
    NoxRemoteConnectManager::setPhotoBackupStopper([](const QString& deviceId) {
        if (NoxSingleton<NoxBackupOperator>::exists())
            NoxBackupOperator::instance()->pauseBackupOfDevice(deviceId);
    });
    qInfo("NoxDisk: running as the first copy");

    QObject::connect(sharedMemory, &NoxSharedMemory::anotherClient,
                     [] { qInfo("NoxSharedMemory: anotherClient, another start was handed over"); });

    app->exec();

    NoxSharedMemory::destroyInstance();
    NoxShutdown::destroyServices();
    delete app;
    return 0;
}
