#include "NoxShutdown.h"

#include "NoxLocalDevice.h"
#include "NoxRemoteConnectManager.h"
#include "NoxSettings.h"
#include "NoxUser.h"

void NoxShutdown::destroyServices()
{
    NoxRemoteConnectManager::destroyInstance();
    NoxUser::destroyInstance();
    // The identity saves itself to the settings on the way, so it goes before them.
    NoxLocalDevice::destroyInstance();
    NoxSettings::destroyInstance();
}
