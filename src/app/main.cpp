#include <QApplication>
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

int main(int argc, char* argv[])
{
    // Before anything else: a second copy only hands over to the running one.
    NoxSharedMemory* sharedMemory = NoxSharedMemory::instance();
    if (sharedMemory->checkAnotherInstance()) {
        NoxSharedMemory::destroyInstance();
        return 0;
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
