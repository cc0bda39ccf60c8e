#include <cstdio>

#include <QApplication>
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

// Leaving without a word would look like a start that did nothing at all.
void tellRunningCopyUnreachable(int argc, char* argv[])
{
    std::fprintf(stderr, "NoxDisk: another copy is running (it holds %s) but does not respond; "
                         "end it and start again.\n",
                 qUtf8Printable(NoxSharedMemory::ownerLockPath()));
    NoxDisplay::ensureUsablePlatform();
    QApplication app(argc, argv);
    const QString platform = QGuiApplication::platformName();
    if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
        return; // nobody could click a window here
    QMessageBox::warning(nullptr, QStringLiteral("NoxDisk"),
                         QStringLiteral("NoxDisk 已在运行，但没有响应。\n请结束正在运行的 NoxDisk 后再启动。"));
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
