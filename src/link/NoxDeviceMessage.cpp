/*
 * Builds the PC's payload: when signed in, the user's id and nickname; when signed out, id 0 and
 * the PC's nickname. Both public constructors read the device type from the local device.
 */
#include "NoxDeviceMessage.h"

#include "NoxLocalDevice.h"
#include "NoxUser.h"

NoxDeviceMessage::NoxDeviceMessage()
    : m_deviceType(NoxLocalDevice::instance()->deviceType())
{
    NoxUser* user = NoxUser::instance();
    if (user->isLogin()) {
        m_usrId = user->id();
        m_ownerName = user->nick();
    } else {
        m_ownerName = NoxLocalDevice::instance()->deviceNick();
    }
}

NoxDeviceMessage::NoxDeviceMessage(int usrId, const QString& ownerName)
    : m_usrId(usrId)
    , m_ownerName(ownerName)
    , m_deviceType(NoxLocalDevice::instance()->deviceType())
{
}

NoxDeviceMessage* NoxDeviceMessage::empty()
{
    // Goes through the private Empty tag, so neither the user nor the local device is read and
    // every field keeps its default.
    return new NoxDeviceMessage(Empty{});
}
