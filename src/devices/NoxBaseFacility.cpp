/*
 * Builds device records in two ways and compares device ids. A record made from a LAN message or
 * push gets its URL from ip and port at once, while one from the server's list keeps port 0 and an
 * empty URL until they are set. hasDeviceId ignores case.
 */
#include "NoxBaseFacility.h"

NoxBaseFacility::NoxBaseFacility(const QString& ownerName, int usrId, int deviceType, const QString& deviceId,
                                 const QString& ip, int port)
    : m_usrId(usrId), m_deviceType(deviceType), m_ip(ip), m_deviceId(deviceId), m_ownerName(ownerName), m_port(port),
      m_url(lanUrl(ip, port))
{
}

NoxBaseFacility::NoxBaseFacility(int usrId, int state, int deviceType, const QString& deviceId,
                                 const QString& deviceName, const QString& ip)
    : m_usrId(usrId), m_state(state), m_deviceType(deviceType), m_ip(ip), m_deviceId(deviceId), m_deviceName(deviceName)
{
}

QString NoxBaseFacility::lanUrl(const QString& ip, int port)
{
    return QStringLiteral("http://") + ip + QLatin1Char(':') + QString::number(port);
}

bool NoxBaseFacility::hasDeviceId(const QString& deviceId) const
{
    return m_deviceId.compare(deviceId, Qt::CaseInsensitive) == 0;
}
