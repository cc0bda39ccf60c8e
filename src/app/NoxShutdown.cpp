#include "NoxShutdown.h"

#include "NoxAutoUpdateTool.h"
#include "NoxBackupOperator.h"
#include "NoxClientHelper.h"
#include "NoxLocalDevice.h"
#include "NoxNetworkObject.h"
#include "NoxRemoteConnectManager.h"
#include "NoxRemoteFileOperator.h"
#include "NoxSettings.h"
#include "NoxUser.h"
#include "NoxUserActionRecord.h"

void NoxShutdown::destroyServices()
{
    // Backups use the connection manager and the device file client to the end.
    NoxBackupOperator::destroyInstance();
    NoxRemoteConnectManager::destroyInstance();
    // It saves the transfer list and stops its requests while the client still exists.
    NoxRemoteFileOperator::destroyInstance();
    NoxClientHelper::destroyInstance();
    NoxAutoUpdateTool::destroyInstance();
    NoxUserActionRecord::destroyInstance();
    NoxUser::destroyInstance();
    // Every service that sends requests is gone by now.
    NoxNetworkObject::destroyInstance();
    // The identity saves itself to the settings on the way, so it goes before them.
    NoxLocalDevice::destroyInstance();
    NoxSettings::destroyInstance();
}
