#include "NoxShutdown.h"

#include "NoxLocalDevice.h"
#include "NoxSettings.h"

void NoxShutdown::destroyServices()
{
    // The identity saves itself to the settings on the way, so it goes before them.
    NoxLocalDevice::destroyInstance();
    NoxSettings::destroyInstance();
}
